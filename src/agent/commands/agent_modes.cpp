// The two long-running modes: the foreground agent and service mode.
#include <stdlib.h>
#include <unistd.h>

#include "agent/cli/command_tree.h"
#include "agent/commands/commands.h"
#include "agent/pipe/command_pipe.h"
#include "agent/runtime/run_agent.h"
#include "agent/service/service.h"
#include "core/fs.h"
#include "core/log.h"

namespace halvora {

int runForeground(const cli::Invocation&) {
  blockStopSignals();
  runAgent(nullptr);
  // Jobs and servers still run on other threads; end without tearing down
  // what they use.
  std::_Exit(0);
}

int runDaemon(cli::Command& daemon, const cli::Invocation&) {
  auto startDir = workingDirectory();
  if (!startDir) {
    logLine(startDir.error().message());
    return 1;
  }
  ServiceSettings settings;
  int status = runService(settings, [&](ServiceControl& control) -> Status {
    if (::chdir(startDir->c_str()) != 0) {
      logLine(pathError("chdir", *startDir, errno).message());
      std::_Exit(1);
    }
    auto dir = workingDirectory();
    if (!dir) {
      logLine(dir.error().message());
      std::_Exit(1);
    }
    logf("Path '{}'\n", *dir);
    // 0755, not world-writable: the directory lies under /etc.
    if (auto s = mkdirAll("/etc/halvora_agent", 0755); !s) return s;
    if (auto s = control.DropPrivileges(); !s) return s;
    control.Started();
    stderrWrite("<6> Load Service 1\n");
    logLine("Load Service 1");
    control.SetStatus("Halvora Agent: running ok");
    // Attached before the pipe reader starts, so it never sees the tree change.
    daemon.add(cli::newExitCommand());
    runPipe(daemon);
    runAgent(&control.Stop());
    logLine("Agent stopped, performing cleanup...");
    return {};
  });
  std::_Exit(status);
}

}  // namespace halvora
