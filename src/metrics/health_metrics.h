// HealthMetrics: the agent's own health figures (exchanges, reconciliation
// passes, log shipping, scheduled jobs, package tools) in a registry of
// their own. The metrics endpoint serves it beside the default registry;
// the submission to the server never sees it.
//
// Every family is named halvora_agent_*. Series of fixed label sets exist
// from the start at zero, so rules see a value before the first event.
// Label values the callers pass that are not of the expected form are
// recorded as "other": a caller's slip cannot make the series grow without
// bound.
//
// Thread-safe: the figures are atomic and recording takes no lock of ours.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/package_gate.h"
#include "interfaces/health_recorder.h"
#include "metrics/metrics_registry.h"

namespace halvora {

class HealthMetrics final : public HealthRecorder, public PackageToolObserver {
 public:
  // REQUIRES: clock outlives the metrics.
  HealthMetrics(std::string_view version, Clock& clock);
  ~HealthMetrics() override;
  HealthMetrics(const HealthMetrics&) = delete;
  HealthMetrics& operator=(const HealthMetrics&) = delete;

  MetricsRegistry& registry() { return registry_; }

  // The period of the update exchange, for "no update for N intervals".
  void SetUpdateInterval(double seconds);

  void ExchangeRequest(ExchangeEndpoint endpoint, ExchangeResult result) override;
  void UpdateSucceeded() override;
  void ReconcilePass(PassResult result) override;
  void ReconcileChange(std::string_view module, std::string_view action, bool success) override;
  void LogEntriesRead(size_t count) override;
  void LogEntriesPushed(size_t count) override;
  void LogEntriesDropped(size_t count) override;
  void LogEntriesBuffered(size_t count) override;
  void LogPushFailed(LogPushFailure cause) override;
  void LogPushCircuitState(std::string_view state) override;
  void JobStarted(std::string_view job) override;
  void JobRun(std::string_view job, bool success, double seconds) override;
  void JobSkipped(std::string_view job) override;
  void PackageToolCall(std::string_view tool, std::string_view result) override;

 private:
  struct Families;
  static std::string boundedVersion(std::string_view version);
  double nowSeconds();

  MetricsRegistry registry_;
  Clock& clock_;
  std::unique_ptr<Families> f_;
};

// A name the agent chose (a module or job name) as a label value: lower-case
// letters, digits and "_" or "-", 1 to 32 of them; anything else is "other".
std::string boundedName(std::string_view name);

// The bound instance (the running agent's own), else the process's instance
// over the system clock, created on first use and never destroyed.
HealthMetrics& GetHealthMetrics();
// Makes `owned` (kept alive by its owner while bound) the instance;
// nullptr unbinds. Bind before other threads ask for it.
void BindHealthMetrics(HealthMetrics* owned);

}  // namespace halvora
