/*
 * Sends one snapshot of the agent's metrics to the server, stamped with the agent's id, key and
 * host name, and reduces the outcome to a bool and log lines.
 */
#include "agent/metrics_submission.h"

#include "core/log.h"

namespace halvora {

bool submitMetrics(SettingsService& settings, ApiInterface& api, MetricsService& metrics, const HostnameFn& hostname) {
  logLine("Submitting metrics to server");
  AgentMetricsSubmission submission;
  {
    // The lock covers only these two copies, so the host name lookup, the snapshot and the send
    // below run without holding the settings.
    auto lock = settings.readLock();
    submission.HostID = settings.config().Id;
    submission.AuthKey = settings.config().Server.Key;
  }
  if (submission.AuthKey.empty()) {
    logLine("Agent not registered, skipping metrics submission");
    return true;
  }
  if (auto host = hostname(); host) {
    submission.Hostname = std::move(*host);
  } else {
    logf("Failed to get hostname: {}", host.error().message());
    submission.Hostname = "unknown";
  }
  submission.Metrics = metrics.GetMetricsSnapshot();
  logf("Submitting {} metric families to server", submission.Metrics.size());
  if (auto st = api.SendMetrics(submission); !st) {
    logf("Failed to submit metrics: {}", st.error().message());
    return false;
  }
  logLine("Metrics submitted successfully");
  return true;
}

}  // namespace halvora
