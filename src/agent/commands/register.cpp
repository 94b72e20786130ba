/*
 * Registers once with the server and prints the answer as JSON. The entry point gathers the module
 * data and shared services, then passes them to a function that takes them as parameters and turns
 * each outcome into output and an exit status.
 */
#include "agent/commands/register.h"

#include "agent/commands/commands.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "services/registry/registry.h"

namespace halvora {

Result<RegistrationResponseDto> registerOnce(ApiInterface& api, const SettingsService& settings, ValueMap moduleData) {
  RegistrationDto request;
  request.Data = std::move(moduleData);
  {
    // The lock covers only the copy of the group key and is released before the request, so a slow
    // server does not hold up writers of the settings.
    auto lock = settings.readLock();
    request.GroupKey = settings.config().GroupKey;
  }
  request.Id = "";
  return api.SendRegister(request);
}

Result<std::string> registrationLine(const RegistrationResponseDto& answer) { return toJson(toValue(answer)); }

int runRegisterCommand(ApiInterface& api, const SettingsService& settings, ValueMap moduleData) {
  auto answer = registerOnce(api, settings, std::move(moduleData));
  if (!answer) {
    logLine(outsideText(answer.error().message()));
    // A failed registration is a failed command: scripts must be able to tell.
    return 1;
  }
  auto line = registrationLine(*answer);
  if (!line) {
    logLine(line.error().message());
    return 1;
  }
  consoleLine(*line);
  return 0;
}

int runRegister(const cli::Invocation&) {
  ValueMap data = GetRegistryInstance().GetModuleData();
  return runRegisterCommand(GetApiInstance(), GetSettingsInstance(), std::move(data));
}

}  // namespace halvora
