#include "agent/cli/main_entry.h"

#include <bsd/unistd.h>
#include <signal.h>

#include <string_view>

#include "agent/cli/command_tree.h"
#include "agent/wiring/load_modules.h"
#include "core/fs.h"
#include "core/http/http_client.h"
#include "core/log.h"
#include "services/registry/registry.h"

namespace halvora {

int agentMain(int argc, char** argv, char** envp) {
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

  LoadModules(GetRegistryInstance(), BuildInfo{HALVORA_VERSION, HALVORA_BUILD});
  auto root = cli::buildCommandTree();

  auto dir = workingDirectory();
  if (!dir) {
    logLine(dir.error().message());
    return 1;
  }
  logf("Path '{}'\n", *dir);

  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::execute(*root, args, [](const std::string& error) { logLine(error); });
}

}  // namespace halvora
