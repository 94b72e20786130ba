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

int runForeground(Agent& agent, const cli::Invocation&) {
  blockStopSignals();
  runAgent(agent, nullptr);
  return 0;
}

int runDaemon(Agent& agent, cli::Command& daemon, const cli::Invocation&) {
  auto startDir = workingDirectory();
  if (!startDir) {
    logLine(startDir.error().message());
    return 1;
  }
  ServiceSettings settings;
  int status = runService(settings, [&](ServiceControl& control) -> Status {
    if (::chdir(startDir->c_str()) != 0) {
      Error e = pathError("chdir", *startDir, errno);
      logLine(e.message());
      return fail(e);
    }
    auto dir = workingDirectory();
    if (!dir) {
      logLine(dir.error().message());
      return fail(dir.error());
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
    agent.startPipe(daemon);
    runAgent(agent, &control.Stop());
    logLine("Agent stopped, performing cleanup...");
    return {};
  });
  return status;
}

}  // namespace halvora
