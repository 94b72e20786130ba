// ReconcilerService: keeps the host at the desired state the server holds
// for it. A pass sends every module's current state to the server, lets each
// module named in the answer check and apply its configuration, and reports
// the results back. The agent runs one pass at start and then one per
// interval; the reconcile command runs a single pass.
//
// Thread safety: a pass may run beside the exchange, the scheduled jobs and
// the command pipe; the modules protect their own state. One loop runs its
// passes one after another. REQUIRES: registry and api outlive the
// service.
#pragma once

#include <atomic>
#include <chrono>
#include <stop_token>

#include "core/clock.h"
#include "core/error.h"
#include "interfaces/api.h"
#include "interfaces/health_recorder.h"
#include "services/registry/registry.h"
#include "services/settings/config.h"

namespace halvora {

class ReconcilerService {
 public:
  // An interval that is not positive is taken as 300 seconds.
  ReconcilerService(Registry& registry, ApiInterface& api, std::chrono::seconds interval);

  // The interval of the configuration: agent.update-interval seconds, 300
  // when zero or negative.
  static std::chrono::seconds intervalFrom(const Config& config);

  // Logs the interval, runs one pass at once and then one per interval on a
  // monotonic clock. Never returns.
  void StartReconciliationLoop();
  // The same on the given clock, returning once `stop` is requested. Passes
  // never overlap: ticks that fall into a long pass collapse into one, and
  // the next pass starts as soon as the long one ends.
  void StartReconciliationLoop(Clock& clock, std::stop_token stop);

  // One pass. Fails only when the desired state cannot be had ("failed to
  // get desired state: ..."); module failures are reported to the server.
  [[nodiscard]] Status reconcileState();

  std::chrono::seconds interval() const { return interval_; }

  // Where passes and change records are told; null: nowhere. The recorder
  // must outlive the passes that follow.
  void setHealthRecorder(HealthRecorder* recorder) { health_.store(recorder); }

 private:
  ValueMap collectCurrentState();
  // Validates and applies one module's entry, appending what it reports.
  void reconcileModule(const std::string& name, const Value& config, std::vector<ReconciliationResult>& results);

  Registry& registry_;
  ApiInterface& api_;
  std::chrono::seconds interval_;
  std::atomic<HealthRecorder*> health_{nullptr};
};

}  // namespace halvora
