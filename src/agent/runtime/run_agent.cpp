/*
 * Ties the agent's start and stop to one of two stop sources, a notification or a signal taken
 * with sigwait.
 */
#include "agent/runtime/run_agent.h"

#include <signal.h>

#include "core/log.h"
#include "core/process.h"

namespace halvora {

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void runAgent(Agent& agent, StopNotification* stop) {
  agent.start();
  if (stop != nullptr) {
    stop->wait();
    logLine("Received stop signal from service manager, shutting down gracefully...");
    agent.stop();
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait returns an error number instead of a signal on failure, so it is repeated until sig
  // has been filled in.
  while (sigwait(&set, &sig) != 0) {
  }
  logf("Received signal {}, shutting down gracefully...", signalName(sig));
  agent.stop();
}

}  // namespace halvora
