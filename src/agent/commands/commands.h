// The actions of the command line. Each returns the process exit status.
#pragma once

#include "agent/cli/command.h"
#include "agent/wiring/agent.h"

namespace halvora {

// halvora_agent info: every module's data as one JSON line.
int runInfo(const cli::Invocation& inv);
// halvora_agent run MODULE COMMAND [-p PROPERTIES]: one module command, its
// result as YAML followed by an empty line.
int runRun(const cli::Invocation& inv);
// halvora_agent check: one line per check of the configuration and the host;
// 1 when any failed. Writes nothing.
int runCheck(const cli::Invocation& inv);

// Built with the agent runtime, the server client and the reconciler.
int runForeground(Agent& agent, const cli::Invocation& inv);
int runRegister(const cli::Invocation& inv);
int runReconcile(const cli::Invocation& inv);
int runDaemon(Agent& agent, cli::Command& daemon, const cli::Invocation& inv);

}  // namespace halvora
