#include "agent/cli/main_entry.h"

#include "core/log.h"

namespace halvora {

int agentMain(int, char**, char**) {
  logLine("not yet wired");
  return 0;
}

}  // namespace halvora
