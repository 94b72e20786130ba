// The agent's life in agent mode: start the agent, wait for the stop, stop
// it.
#pragma once

#include "agent/service/stop_notification.h"
#include "agent/wiring/agent.h"

namespace halvora {

// Runs `agent` until it is told to stop: by `stop` in service mode, or by
// the first SIGINT/SIGTERM when stop is null (the foreground); then stops it.
// REQUIRES (foreground): SIGINT and SIGTERM blocked in the calling thread
// before any other thread started (blockStopSignals), so no other thread
// takes them.
void runAgent(Agent& agent, StopNotification* stop);

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards).
void blockStopSignals();

}  // namespace halvora
