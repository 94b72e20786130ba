// A management server in memory: answers each request through a handler the
// test sets (the default fails with "fake api: <request> not expected") and
// records every request.
//
// Thread-safe for the requests; set the handlers before the code under test
// runs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/api.h"

namespace halvora::testing {

// Each Send, Get or Report call first stores its argument in the matching list, then returns what
// the matching handler gives. A call whose handler fails is therefore recorded too.
class FakeApi final : public ApiInterface {
 public:
  // Unregistered by default. The question is passed on without being recorded.
  std::function<bool()> registered = [] { return false; };
  std::function<Result<RegistrationResponseDto>(const RegistrationDto&)> onRegister = [](const RegistrationDto&) {
    return Result<RegistrationResponseDto>(notExpected("registration"));
  };
  std::function<Result<UpdateResponseDto>(const UpdateDto&)> onUpdate = [](const UpdateDto&) {
    return Result<UpdateResponseDto>(notExpected("update"));
  };
  std::function<Status(const AgentMetricsSubmission&)> onMetrics = [](const AgentMetricsSubmission&) {
    return Status(notExpected("metrics"));
  };
  std::function<Result<LogsConfigResponseDto>()> onLogsConfig = [] {
    return Result<LogsConfigResponseDto>(notExpected("logs config"));
  };
  // A handler has three kinds of answer: an error, a success holding a state, and a success
  // holding none.
  std::function<Result<std::optional<DesiredState>>(const ValueMap&)> onDesiredState = [](const ValueMap&) {
    return Result<std::optional<DesiredState>>(notExpected("desired state"));
  };
  std::function<Status(int64_t, const std::vector<ReconciliationResult>&)> onResults =
      [](int64_t, const std::vector<ReconciliationResult>&) { return Status(notExpected("reconciliation results")); };

  bool IsRegistered() const override { return registered(); }
  Result<RegistrationResponseDto> SendRegister(const RegistrationDto& request) override {
    // The lock inside record is released before the handler runs, so a handler may block or call
    // this object again. Calls from several threads can therefore run the same handler at once.
    record(registrations, request);
    return onRegister(request);
  }
  Result<UpdateResponseDto> SendUpdate(const UpdateDto& request) override {
    record(updates, request);
    return onUpdate(request);
  }
  Status SendMetrics(const AgentMetricsSubmission& submission) override {
    record(metrics, submission);
    return onMetrics(submission);
  }
  Result<LogsConfigResponseDto> GetLogsConfig() override {
    // This request has no argument, so a 0 stands for each call and the size of the list is the
    // count.
    record(logsConfigRequests, 0);
    return onLogsConfig();
  }
  Result<std::optional<DesiredState>> GetDesiredState(const ValueMap& currentState) override {
    record(currentStates, currentState);
    return onDesiredState(currentState);
  }
  Status ReportReconciliationResults(int64_t version, const std::vector<ReconciliationResult>& results) override {
    // The pair holds its own copy of the results, so the caller's vector may change or go away
    // afterwards.
    record(reports, std::make_pair(version, results));
    return onResults(version, results);
  }

  // What was asked, in order. Read once the code under test has finished.
  std::vector<RegistrationDto> registrations;
  std::vector<UpdateDto> updates;
  std::vector<AgentMetricsSubmission> metrics;
  std::vector<int> logsConfigRequests;
  std::vector<ValueMap> currentStates;
  // Each entry keeps the version together with the results reported for it.
  std::vector<std::pair<int64_t, std::vector<ReconciliationResult>>> reports;

 private:
  // Names the call that the test did not prepare for: "metrics" gives "fake api: metrics not
  // expected".
  static unexpected<Error> notExpected(const std::string& what) { return fail("fake api: " + what + " not expected"); }
  // One lock serves all the lists. An argument passed by const reference is copied in, while the
  // temporary pair of a report is moved.
  template <class T, class V>
  void record(std::vector<T>& into, V&& value) {
    std::lock_guard lock(mu_);
    into.push_back(std::forward<V>(value));
  }
  std::mutex mu_;
};

}  // namespace halvora::testing
