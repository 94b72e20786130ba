// The metrics submission job: sends a snapshot of the agent's own counter
// families to the management server. Failures are logged, never returned.
//
// Thread-safe: runs may overlap; each keeps nothing.
#pragma once

#include "core/host.h"
#include "metrics/metrics_service.h"
#include "services/api/api_service.h"
#include "services/settings/settings_service.h"

namespace halvora {

// One submission. Skipped (and logged) while server.key is empty (which
// counts as success); a host name that cannot be read is sent as "unknown".
// Returns whether the server took the metrics.
bool submitMetrics(SettingsService& settings, ApiInterface& api, MetricsService& metrics, const HostnameFn& hostname);

}  // namespace halvora
