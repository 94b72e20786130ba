// The command tree of halvora_agent.
#pragma once

#include <memory>

#include "agent/cli/command.h"

namespace halvora::cli {

// The root and its subcommands register, info, run, reconcile, daemon (in
// that order), with -p/--properties on run and -v/--version on the root
// alone.
std::unique_ptr<Command> buildCommandTree();

// Prints "halvora_agent version <version> (build <build>)".
void printVersion();

// "exit": ends the process at once with status 0. Attached under "daemon" in
// service mode only, for the command pipe.
std::unique_ptr<Command> newExitCommand();

}  // namespace halvora::cli
