// ApiInterface: the management server as the rest of the agent sees it. The
// server API client (services/api) implements it over HTTP; the exchange,
// the reconciler, the metrics submission and the logs module take it as a
// parameter, so their tests can answer in memory.
//
// Thread safety: implementations must allow calls from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "dto/logs.h"
#include "dto/metrics.h"
#include "dto/reconciliation.h"
#include "dto/registration.h"
#include "dto/update.h"

namespace halvora {

class ApiInterface {
 public:
  virtual ~ApiInterface() = default;

  // True when the agent holds an authentication key.
  virtual bool IsRegistered() const = 0;
  // POST "/api/registration".
  [[nodiscard]] virtual Result<RegistrationResponseDto> SendRegister(const RegistrationDto& request) = 0;
  // POST "/api/update".
  [[nodiscard]] virtual Result<UpdateResponseDto> SendUpdate(const UpdateDto& request) = 0;
  // POST "/api/metrics"; the answer's status must be "success".
  [[nodiscard]] virtual Status SendMetrics(const AgentMetricsSubmission& submission) = 0;
  // The server's watched-file configuration (GET "/api/logs/config").
  [[nodiscard]] virtual Result<LogsConfigResponseDto> GetLogsConfig() = 0;
  // POST "/api/desired-state" with the current state; nullopt when the server
  // does not offer desired states.
  [[nodiscard]] virtual Result<std::optional<DesiredState>> GetDesiredState(const ValueMap& currentState) = 0;
  // POST "/api/reconciliation-result".
  [[nodiscard]] virtual Status ReportReconciliationResults(int64_t version,
                                                           const std::vector<ReconciliationResult>& results) = 0;
};

}  // namespace halvora
