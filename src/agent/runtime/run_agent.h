// The agent's life in agent mode: the reconciliation loop, the scheduler and
// the ClamAV installation check on threads of their own, the metrics
// endpoint, then waiting for the stop.
#pragma once

#include "agent/service/stop_notification.h"

namespace halvora {

// Runs the agent until it is told to stop: by `stop` in service mode, or by
// the first SIGINT/SIGTERM when stop is null (the foreground).
// REQUIRES (foreground): SIGINT and SIGTERM blocked in the calling thread
// before any other thread started (blockStopSignals), so no other thread
// takes them.
void runAgent(StopNotification* stop);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards).
void blockStopSignals();

}  // namespace halvora
