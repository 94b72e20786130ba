/*
 * Builds the tree of subcommands that the parser walks, and supplies the version line and the exit
 * command. The root and "daemon" capture the agent pointer and test it only when their action
 * runs, so a tree built without an agent can still be inspected. The other subcommands are bound
 * to plain functions and get no pointer. The exit command is returned unattached, and the caller
 * adds it where it is wanted.
 */
#include "agent/cli/command_tree.h"

#include <unistd.h>

#include "agent/commands/commands.h"
#include "core/log.h"

namespace halvora::cli {
namespace {
constexpr const char* kHandleShort = "Handle command line arguments";
constexpr const char* kHandleLong = "Handle command line arguments to perform specific tasks.";
}  // namespace

void printVersion() { consolef("halvora_agent version {} (build {})\n", HALVORA_VERSION, HALVORA_BUILD); }

std::unique_ptr<Command> buildCommandTree(Agent* agent) {
  // Holds the bare pointer, so these actions must not run after the agent is destroyed.
  auto foreground = [agent](const Invocation& inv) {
    if (agent == nullptr) {
      logLine("no agent to run");
      return 1;
    }
    return runForeground(*agent, inv);
  };
  auto root = std::make_unique<Command>("halvora_agent", "HALVORA Agent - Desired State Configuration Management",
                                        "A tessik support monitoring and compliance agent with desired state management",
                                        foreground);
  // Answered by the entry point before anything is loaded; listed here so
  // the help shows it.
  root->addLocalFlag(FlagSpec{"version", 'v', "version for halvora_agent", ""});
  // Replaces the action passed to the constructor. The entry point looks for the version flag only
  // in the first argument; this handles one that reaches the parser.
  root->setAction([foreground](const Invocation& inv) {
    if (inv.flags.contains("version")) {
      printVersion();
      return 0;
    }
    return foreground(inv);
  });
  root->add(std::make_unique<Command>("register", kHandleShort, kHandleLong, runRegister));
  root->add(std::make_unique<Command>("info", kHandleShort, kHandleLong, runInfo));
  Command& run = root->add(std::make_unique<Command>("run", kHandleShort, kHandleLong, runRun));
  run.addPersistentFlag(FlagSpec{"properties", 'p', "Add properties to run", "string"});
  root->add(std::make_unique<Command>("reconcile", "Perform immediate desired state reconciliation",
                                      "Perform immediate desired state reconciliation without waiting for scheduled interval",
                                      runReconcile));
  root->add(std::make_unique<Command>(
      "check", "Check the configuration and whether this host can reach the server",
      "Check the configuration file, its schedules, the server address and CA file, the metrics port, the server's "
      "reachability over TLS, the tools the enabled modules use and the privileges; print one line per check (ok, "
      "warning or failed, with the reason) and exit with status 1 when any check failed. Nothing is written.",
      runCheck));
  Command& daemon =
      root->add(std::make_unique<Command>("daemon", "Run application as daemon", "Run application as daemon"));
  // Set after add because the action needs a reference to its own node, which runDaemon extends
  // and hands to the pipe. The tree owns the node, so the reference lasts as long as the action.
  daemon.setAction([&daemon, agent](const Invocation& inv) {
    if (agent == nullptr) {
      logLine("no agent to run");
      return 1;
    }
    return runDaemon(*agent, daemon, inv);
  });
  return root;
}

// _exit skips static destructors and atexit handlers, so nothing is torn down under threads that
// are still running.
std::unique_ptr<Command> newExitCommand() {
  return std::make_unique<Command>("exit", "Handle command line arguments",
                                   "Handle command line arguments to perform specific tasks.",
                                   [](const Invocation&) -> int { ::_exit(0); });
}

}  // namespace halvora::cli
