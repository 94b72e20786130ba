/*
 * Converts the registry's module data to JSON before printing, so a failed conversion leaves only
 * a logged error and status 1.
 */
#include "agent/commands/commands.h"
#include "core/json.h"
#include "core/log.h"
#include "services/registry/registry.h"

namespace halvora {

int runInfo(const cli::Invocation&) {
  ValueMap data = GetRegistryInstance().GetModuleData();
  auto json = toJson(Value(std::move(data)));
  if (!json) {
    logLine(json.error().message());
    return 1;
  }
  consoleLine(*json);
  return 0;
}

}  // namespace halvora
