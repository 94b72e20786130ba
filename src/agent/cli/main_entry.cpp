#include "agent/cli/main_entry.h"

#include <bsd/unistd.h>
#include <signal.h>

#include <string_view>

#include "agent/cli/command_tree.h"
#include "agent/wiring/agent.h"
#include "core/fs.h"
#include "core/http/http_client.h"
#include "core/log.h"
#include "modules/app/self_replace.h"

namespace halvora {

int agentMain(int argc, char** argv, char** envp) {
  // Asked once, first: after a self-update the system names the removed old
  // file as this process's executable.
  auto executable = app::executableAtStart(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  setproctitle_init(argc, argv, envp);
  // Broken connections are reported as errors by the calls that meet them.
  ::signal(SIGPIPE, SIG_IGN);
  // libcurl's global state, set up before any thread exists.
  initHttpGlobal();

  // Answered before the configuration and the modules are loaded: asking
  // for the version touches nothing on the host.
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
    cli::printVersion();
    return 0;
  }

  auto dir = workingDirectory();
  if (!dir) {
    logLine(dir.error().message());
    return 1;
  }
  // The composition root: everything the commands use, and every thread the
  // agent starts, belongs to it.
  auto agent = std::make_unique<Agent>(AgentOptions{
      .configDir = *dir, .build = BuildInfo{HALVORA_VERSION, HALVORA_BUILD, executable ? *executable : std::string()}});
  auto root = cli::buildCommandTree(agent.get());
  logf("Path '{}'\n", *dir);

  std::vector<std::string> args(argv + 1, argv + argc);
  int status = cli::execute(*root, args, [](const std::string& error) { logLine(error); });
  if (agent->runsLeft()) {
    // Runs cut off at the stop still use the agent's objects: leave them to
    // the end of the process rather than destroy them under those runs.
    (void)agent.release();
  }
  return status;
}

}  // namespace halvora
