/*
 * Runs one command of one module with properties given as YAML, and prints its result as YAML.
 */
#include "agent/commands/commands.h"
#include "core/log.h"
#include "core/yaml/reader.h"
#include "core/yaml/writer.h"
#include "services/registry/registry.h"

namespace halvora {

int runRun(const cli::Invocation& inv) {
  const std::string properties = inv.flag("properties");
  logLine(properties);
  auto props = yaml::parseYamlMapping(properties);
  if (!props) {
    logLine(props.error().message());
    return 1;
  }
  // Guards the two indexed reads below. The properties are parsed first, so bad YAML is reported
  // before missing arguments.
  if (inv.args.size() < 2) {
    logf("run needs a module name and a command name, got {} argument(s)", inv.args.size());
    return 1;
  }
  auto result = GetRegistryInstance().RunCommand(inv.args[0], inv.args[1], *props);
  if (!result) {
    logLine(result.error().message());
    return 1;
  }
  consoleWrite(yaml::toYaml(*result) + "\n");
  return 0;
}

}  // namespace halvora
