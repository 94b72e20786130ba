// HealthRecorder: where the agent's parts report how their own work goes
// (exchanges with the server, reconciliation passes, log shipping, scheduled
// jobs), for operators to scrape and alert on. Never sent to the server.
//
// Callers hold a pointer that may be null: no recorder, nothing recorded.
// Every label value a caller passes comes from a fixed set or from a name
// the agent's own code chose (module and job names), never from a path, a
// host name or a text another program sent.
//
// Thread safety: implementations are called from any thread at any time and
// never block on the caller's work.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvora {

enum class ExchangeEndpoint {
  Registration,
  Update,
  Metrics,
  LogsConfig,
  DesiredState,
  ReconciliationResult,
};

enum class ExchangeResult {
  Ok,
  TransportError,  // no answer: connection, TLS, time limit
  HttpError,       // an answer with an unexpected status
  InvalidAnswer,   // an answer that does not decode or that refuses the request
};

enum class PassResult {
  Ok,            // desired state fetched (or none offered) and every module reconciled
  ModuleFailed,  // the pass ran, but at least one module failed
  Failed,        // the desired state could not be had
};

enum class LogPushFailure {
  NotConfigured,  // no Loki credentials yet
  CircuitOpen,    // refused by the circuit breaker without trying
  Rejected,       // Loki answered with a client error (4xx but 429)
  RateLimited,    // Loki answered 429 on the last attempt
  ServerError,    // Loki answered with a server error on the last attempt
  Transport,      // no answer on the last attempt
};

class HealthRecorder {
 public:
  virtual ~HealthRecorder() = default;

  virtual void ExchangeRequest(ExchangeEndpoint endpoint, ExchangeResult result) = 0;
  // An update exchange was answered and decoded: now is its time.
  virtual void UpdateSucceeded() = 0;

  // One pass; Ok and ModuleFailed also stamp the last successful pass.
  virtual void ReconcilePass(PassResult result) = 0;
  // One change record of a module's result. module is a registered module's
  // name; action is the module's word for it.
  virtual void ReconcileChange(std::string_view module, std::string_view action, bool success) = 0;

  virtual void LogEntriesRead(size_t count) = 0;
  virtual void LogEntriesPushed(size_t count) = 0;
  // Entries lost at the buffer's bounds.
  virtual void LogEntriesDropped(size_t count) = 0;
  // The buffer holds `count` entries now.
  virtual void LogEntriesBuffered(size_t count) = 0;
  virtual void LogPushFailed(LogPushFailure cause) = 0;
  // "closed", "open" or "half-open".
  virtual void LogPushCircuitState(std::string_view state) = 0;

  // A run of a scheduled job began; JobRun follows when it ends.
  virtual void JobStarted(std::string_view job) = 0;
  // One finished run of a scheduled job and how long it took.
  virtual void JobRun(std::string_view job, bool success, double seconds) = 0;
  // An activation not run because earlier runs were still in flight.
  virtual void JobSkipped(std::string_view job) = 0;
};

}  // namespace halvora
