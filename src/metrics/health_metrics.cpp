/*
 * Records the agent's health events as Prometheus series in a registry owned by the HealthMetrics
 * object. The constructor registers the families and creates the series whose labels are known
 * beforehand; after that the recording methods pick a series and change it. Enum arguments become
 * label text by array index, and free text that becomes a label first passes through boundedName,
 * oneOf or boundedVersion. JobStarted and JobRun must come in pairs, since they raise and lower
 * the same gauge. GetHealthMetrics gives access to the process-wide instance.
 */
#include "metrics/health_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <chrono>

#include "core/singleton.h"

namespace halvora {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// Indexed by the numeric value of ExchangeEndpoint, as kExchangeResults, kPassResults and
// kPushCauses are by their own enums. Each array must keep its enum's order and length: an
// enumerator added on one side only would shift the labels or read past the end.
constexpr std::string_view kEndpoints[] = {"registration",  "update",       "metrics",
                                           "logs_config",   "desired_state", "reconciliation_result"};
constexpr std::string_view kExchangeResults[] = {"ok", "transport_error", "http_error", "invalid_answer"};
constexpr std::string_view kPassResults[] = {"ok", "module_failed", "failed"};
constexpr std::string_view kPushCauses[] = {"not_configured", "circuit_open", "rejected",
                                            "rate_limited",   "server_error", "transport"};
constexpr std::string_view kCircuitStates[] = {"closed", "open", "half_open"};
constexpr std::string_view kActions[] = {"install", "remove", "update", "upgrade", "configure"};
constexpr std::string_view kTools[] = {"apt", "apt-get", "apt-cache", "dpkg", "dpkg-query"};
constexpr std::string_view kToolResults[] = {"ok", "failed", "lock_timeout", "not_started"};

// Limits a label to a fixed set plus "other": with kActions, "remove" stays and "purge" becomes
// "other". Matching is exact, so case matters.
template <size_t N>
std::string oneOf(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set) ? std::string(value) : "other";
}

Family<Counter>& counter(MetricsRegistry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r.families());
}
Family<Gauge>& gauge(MetricsRegistry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r.families());
}

}  // namespace

// Checks the form, not membership in a list, so each distinct well-formed name still gets its own
// series: "log-ship" passes, "Log Ship" becomes "other".
std::string boundedName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return ok ? std::string(name) : "other";
}

// Holds references into the registry, resolved once. Metrics without labels are fetched here with
// Add({}), which makes them exist at zero and spares a lookup per event; labelled ones keep the
// family and look up the series each time. The registry must outlive this struct, which
// HealthMetrics ensures by declaring registry_ before f_.
struct HealthMetrics::Families {
  explicit Families(MetricsRegistry& r)
      : buildInfo(gauge(r, "halvora_agent_build_info", "The agent's version; always 1.")),
        exchanges(counter(r, "halvora_agent_exchange_requests_total",
                          "Requests to the management server by endpoint and result.")),
        lastUpdate(gauge(r, "halvora_agent_last_update_success_timestamp_seconds",
                         "When an update exchange last succeeded, in seconds since the epoch; 0 before the first.")
                       .Add({})),
        updateInterval(gauge(r, "halvora_agent_update_interval_seconds",
                             "The period of the update exchange; 0 when unknown.")
                           .Add({})),
        passes(counter(r, "halvora_agent_reconcile_passes_total", "Desired-state reconciliation passes by result.")),
        changes(counter(r, "halvora_agent_reconcile_changes_total",
                        "Change records of reconciliation passes by module, action and result.")),
        lastPass(gauge(r, "halvora_agent_last_reconcile_success_timestamp_seconds",
                       "When a reconciliation pass last completed, in seconds since the epoch; 0 before the first.")
                     .Add({})),
        logRead(counter(r, "halvora_agent_log_entries_read_total", "Log entries read from watched files.").Add({})),
        logPushed(counter(r, "halvora_agent_log_entries_pushed_total", "Log entries Loki accepted.").Add({})),
        logDropped(counter(r, "halvora_agent_log_entries_dropped_total",
                           "Log entries dropped at the bounds of the delivery buffer.")
                       .Add({})),
        logBuffered(gauge(r, "halvora_agent_log_entries_buffered", "Log entries waiting in the delivery buffer.")
                        .Add({})),
        pushFailures(counter(r, "halvora_agent_log_push_failures_total", "Failed deliveries to Loki by cause.")),
        circuit(gauge(r, "halvora_agent_log_push_circuit_state",
                      "The state of the Loki circuit breaker: 1 for the current state, 0 for the others.")),
        jobRuns(counter(r, "halvora_agent_job_runs_total", "Finished runs of scheduled jobs by job and result.")),
        jobDuration(prometheus::BuildHistogram()
                        .Name("halvora_agent_job_duration_seconds")
                        .Help("How long runs of scheduled jobs took.")
                        .Register(r.families())),
        jobsInFlight(gauge(r, "halvora_agent_job_runs_in_flight",
                           "Runs of scheduled jobs under way; above 1, runs of one job overlap.")),
        jobSkipped(counter(r, "halvora_agent_job_runs_skipped_total",
                           "Activations of scheduled jobs not run because earlier runs were still in flight.")),
        tools(counter(r, "halvora_agent_package_tool_calls_total", "Runs of the package tools by tool and result.")) {}

  Family<Gauge>& buildInfo;
  Family<Counter>& exchanges;
  Gauge& lastUpdate;
  Gauge& updateInterval;
  Family<Counter>& passes;
  Family<Counter>& changes;
  Gauge& lastPass;
  Counter& logRead;
  Counter& logPushed;
  Counter& logDropped;
  Gauge& logBuffered;
  Family<Counter>& pushFailures;
  Family<Gauge>& circuit;
  Family<Counter>& jobRuns;
  Family<Histogram>& jobDuration;
  Family<Gauge>& jobsInFlight;
  Family<Counter>& jobSkipped;
  Family<Counter>& tools;
};

HealthMetrics::HealthMetrics(std::string_view version, Clock& clock)
    : clock_(clock), f_(std::make_unique<Families>(registry_)) {
  f_->buildInfo.Add({{"version", boundedVersion(version)}}).Set(1);
  // Creates 6 endpoints times 4 results, 24 series at zero. Changes, jobs and tools get no such
  // start: their series appear with the first event.
  for (auto e : kEndpoints) {
    for (auto r : kExchangeResults) f_->exchanges.Add({{"endpoint", std::string(e)}, {"result", std::string(r)}});
  }
  for (auto r : kPassResults) f_->passes.Add({{"result", std::string(r)}});
  for (auto c : kPushCauses) f_->pushFailures.Add({{"cause", std::string(c)}});
  LogPushCircuitState("closed");
}

// Defined here because unique_ptr needs the complete Families type to delete it.
HealthMetrics::~HealthMetrics() = default;

// Allows more than boundedName does, such as dots, capitals and "+": "1.4.2-rc1" is kept, while
// "1.4 beta" turns into "unknown" because of the space.
std::string HealthMetrics::boundedVersion(std::string_view version) {
  bool ok = !version.empty() && version.size() <= 64 && std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+' || c == '~' || c == '_';
  });
  return ok ? std::string(version) : "unknown";
}

// Keeps fractions of a second: 1500 ms after the epoch gives 1.5. The clock must tell the time of
// day, as the results are published as epoch timestamps.
double HealthMetrics::nowSeconds() {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void HealthMetrics::SetUpdateInterval(double seconds) { f_->updateInterval.Set(std::max(seconds, 0.0)); }

void HealthMetrics::ExchangeRequest(ExchangeEndpoint endpoint, ExchangeResult result) {
  f_->exchanges
      .Add({{"endpoint", std::string(kEndpoints[static_cast<size_t>(endpoint)])},
            {"result", std::string(kExchangeResults[static_cast<size_t>(result)])}})
      .Increment();
}

void HealthMetrics::UpdateSucceeded() { f_->lastUpdate.Set(nowSeconds()); }

void HealthMetrics::ReconcilePass(PassResult result) {
  f_->passes.Add({{"result", std::string(kPassResults[static_cast<size_t>(result)])}}).Increment();
  // A failed pass leaves the old stamp in place, so its age keeps growing until a pass completes
  // again.
  if (result != PassResult::Failed) f_->lastPass.Set(nowSeconds());
}

// At most 12 series can arise per module label: five known actions plus "other", each with two
// results.
void HealthMetrics::ReconcileChange(std::string_view module, std::string_view action, bool success) {
  f_->changes
      .Add({{"module", boundedName(module)},
            {"action", oneOf(action, kActions)},
            {"result", success ? "success" : "failure"}})
      .Increment();
}

void HealthMetrics::LogEntriesRead(size_t count) { f_->logRead.Increment(static_cast<double>(count)); }
void HealthMetrics::LogEntriesPushed(size_t count) { f_->logPushed.Increment(static_cast<double>(count)); }
void HealthMetrics::LogEntriesDropped(size_t count) { f_->logDropped.Increment(static_cast<double>(count)); }
void HealthMetrics::LogEntriesBuffered(size_t count) { f_->logBuffered.Set(static_cast<double>(count)); }

void HealthMetrics::LogPushFailed(LogPushFailure cause) {
  f_->pushFailures.Add({{"cause", std::string(kPushCauses[static_cast<size_t>(cause)])}}).Increment();
}

void HealthMetrics::LogPushCircuitState(std::string_view state) {
  const std::string current = state == "half-open" ? "half_open" : std::string(state);
  // Writes all three series on every call so that the previous state drops to 0: "half-open" gives
  // closed 0, open 0, half_open 1. A word outside the set leaves all three at 0.
  for (auto s : kCircuitStates) f_->circuit.Add({{"state", std::string(s)}}).Set(s == current ? 1 : 0);
}

void HealthMetrics::JobStarted(std::string_view job) {
  f_->jobsInFlight.Add({{"job_name", boundedName(job)}}).Increment();
}

// Lowers the gauge that JobStarted raised, which works only if both calls get the same job name.
// Two overlapping runs take it to 2, and each end takes off one.
void HealthMetrics::JobRun(std::string_view job, bool success, double seconds) {
  const std::string name = boundedName(job);
  f_->jobsInFlight.Add({{"job_name", name}}).Decrement();
  f_->jobRuns.Add({{"job_name", name}, {"result", success ? "success" : "failure"}}).Increment();
  // Jobs run from a second (an exchange) to an hour or more (a full scan).
  static const Histogram::BucketBoundaries kBuckets{1, 10, 60, 600, 3600};
  // The boundaries matter only when a job's series is created; later calls find the existing
  // histogram. A 45 s run lands in the bucket up to 60, one above 3600 only in +Inf. Negative
  // durations count as 0.
  f_->jobDuration.Add({{"job_name", name}}, kBuckets).Observe(std::max(seconds, 0.0));
}

void HealthMetrics::JobSkipped(std::string_view job) {
  f_->jobSkipped.Add({{"job_name", boundedName(job)}}).Increment();
}

// Six tool labels times five result labels cap this family at 30 series.
void HealthMetrics::PackageToolCall(std::string_view tool, std::string_view result) {
  f_->tools.Add({{"tool", oneOf(tool, kTools)}, {"result", oneOf(result, kToolResults)}}).Increment();
}

namespace {
ProcessInstance<HealthMetrics> healthInstance;
}  // namespace

HealthMetrics& GetHealthMetrics() {
  return healthInstance.get([] { return new HealthMetrics(HALVORA_VERSION, systemClock()); });
}

// References handed out earlier by GetHealthMetrics still point to the previous instance, so code
// that stored one does not follow a later bind.
void BindHealthMetrics(HealthMetrics* owned) { healthInstance.bind(owned); }

}  // namespace halvora
