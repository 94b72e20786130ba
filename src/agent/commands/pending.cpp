// Commands whose subsystems are not part of this build yet. They fail
// plainly instead of pretending to work.
#include "agent/commands/commands.h"
#include "core/log.h"

namespace halvora {
namespace {
int notBuilt(const char* what) {
  logf("{} is not available in this build yet", what);
  return 1;
}
}  // namespace

int runForeground(const cli::Invocation&) { return notBuilt("the agent mode"); }
int runDaemon(cli::Command&, const cli::Invocation&) { return notBuilt("service mode"); }

}  // namespace halvora
