// A HealthRecorder that writes down every call as one text, in order, for
// tests of the recording points: "exchange update ok", "pass failed",
// "change apt install success", "read 3", "push_failed rejected",
// "circuit open", "job_run scan failure", ...
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "interfaces/health_recorder.h"

namespace halvora::testing {

// Each override turns its call into one line of text and hands it to note(), which appends it to
// events_; tests read copies back through events() or eventsStarting(). Writers and readers share
// events_ under mu_, so code under test may record from several threads while the test polls.
class RecordingHealth final : public HealthRecorder {
 public:
  void ExchangeRequest(ExchangeEndpoint endpoint, ExchangeResult result) override {
    // Indexed by the enum's numeric value, so the order here must follow the enumerators. A new
    // enumerator needs its text at the same position, or the lookup picks a wrong word or reads
    // past the array.
    static constexpr const char* kEndpoints[] = {"registration", "update", "metrics", "logs_config",
                                                 "desired_state", "reconciliation_result"};
    static constexpr const char* kResults[] = {"ok", "transport_error", "http_error", "invalid_answer"};
    note(std::string("exchange ") + kEndpoints[static_cast<int>(endpoint)] + " " + kResults[static_cast<int>(result)]);
  }
  void UpdateSucceeded() override { note("update_succeeded"); }
  void ReconcilePass(PassResult result) override {
    static constexpr const char* kResults[] = {"ok", "module_failed", "failed"};
    note(std::string("pass ") + kResults[static_cast<int>(result)]);
  }
  void ReconcileChange(std::string_view module, std::string_view action, bool success) override {
    note("change " + std::string(module) + " " + std::string(action) + (success ? " success" : " failure"));
  }
  void LogEntriesRead(size_t n) override { note("read " + std::to_string(n)); }
  void LogEntriesPushed(size_t n) override { note("pushed " + std::to_string(n)); }
  void LogEntriesDropped(size_t n) override { note("dropped " + std::to_string(n)); }
  void LogEntriesBuffered(size_t n) override { note("buffered " + std::to_string(n)); }
  void LogPushFailed(LogPushFailure cause) override {
    static constexpr const char* kCauses[] = {"not_configured", "circuit_open", "rejected",
                                              "rate_limited",   "server_error", "transport"};
    note(std::string("push_failed ") + kCauses[static_cast<int>(cause)]);
  }
  void LogPushCircuitState(std::string_view state) override { note("circuit " + std::string(state)); }
  void JobStarted(std::string_view job) override { note("job_started " + std::string(job)); }
  // The unnamed last argument stays out of the text, so a test can compare the whole string
  // without knowing that value.
  void JobRun(std::string_view job, bool success, double) override {
    note("job_run " + std::string(job) + (success ? " success" : " failure"));
  }
  void JobSkipped(std::string_view job) override { note("job_skipped " + std::string(job)); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events that begin with the prefix, in order.
  std::vector<std::string> eventsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    // Filters the copy that events() returns. Holding mu_ here as well would deadlock, because
    // events() locks it and std::mutex is not recursive.
    for (const auto& e : events()) {
      if (e.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  // The text is complete before the lock is taken, so mu_ is held just for the append.
  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace halvora::testing
