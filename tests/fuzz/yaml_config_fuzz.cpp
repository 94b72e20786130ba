// YAML the agent reads: its configuration file and the -p properties of a
// command. A configuration that decodes must save and load again.
#include <cstdlib>

#include "core/yaml/reader.h"
#include "fuzz/fuzz_target.h"
#include "services/settings/settings_service.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(yaml_config) {
  fuzz::silenceOutput();
  const auto text = fuzz::asText(data, size);

  (void)yaml::parseYamlMapping(text);

  Config config;
  if (!decodeConfig(text, config)) return 0;
  SettingsService service(config, "/nonexistent/halvora_agent.yaml");
  const std::string saved = service.encode();
  Config reloaded;
  if (!decodeConfig(saved, reloaded)) std::abort();
  SettingsService again(reloaded, "/nonexistent/halvora_agent.yaml");
  if (again.encode() != saved) std::abort();
  return 0;
}
