// The register command: one registration with the management server whose
// answer the operator copies into the configuration.
#pragma once

#include <string>

#include "core/error.h"
#include "core/value.h"
#include "dto/registration.h"
#include "services/api/api_service.h"
#include "services/settings/settings_service.h"

namespace halvora {

// Registers with the module data, the configured group key and an empty id
// (the configured id is not sent). Touches neither the configuration nor
// its file.
[[nodiscard]] Result<RegistrationResponseDto> registerOnce(ApiInterface& api, const SettingsService& settings,
                                                           ValueMap moduleData);

// The answer as the command prints it: {"authKey":"…","ca":"…"}.
[[nodiscard]] Result<std::string> registrationLine(const RegistrationResponseDto& answer);

// Registers and writes the answer as one line on standard output; on failure
// logs the error's text. Returns the exit status: 0, or 1 on failure.
int runRegisterCommand(ApiInterface& api, const SettingsService& settings, ValueMap moduleData);

}  // namespace halvora
