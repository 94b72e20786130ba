// The command tree of halvora_agent.
#pragma once

#include <memory>

#include "agent/cli/command.h"

namespace halvora {
class Agent;
}  // namespace halvora

namespace halvora::cli {

// The root and its subcommands register, info, run, reconcile, daemon (in
// that order), with -p/--properties on run and -v/--version on the root
// alone.
// The root's action and "daemon" run `agent`; without one (a test of the
// tree's shape) they fail with status 1.
std::unique_ptr<Command> buildCommandTree(Agent* agent = nullptr);

// Prints "halvora_agent version <version> (build <build>)".
void printVersion();

// "exit": ends the process at once with status 0. Attached under "daemon" in
// service mode only, for the command pipe.
std::unique_ptr<Command> newExitCommand();

}  // namespace halvora::cli
