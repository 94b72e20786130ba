// The exchange with the management server: one run collects every module's
// data, registers when the agent has no key yet, otherwise sends an update,
// runs the tasks of the answer and hands its server state to the modules.
// Every failure is logged and ends the run.
//
// Thread-safe: runs may overlap; configuration changes go through the
// settings' lock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "services/api/api_service.h"
#include "services/registry/registry.h"
#include "services/settings/config.h"
#include "services/settings/settings_service.h"

namespace halvora {

// One run with everything given; newId makes the agent's id when it has none.
bool sendMessages(Registry& registry, SettingsService& settings, const std::function<ApiInterface&()>& api,
                  const std::function<Result<std::string>()>& newId);

// The watched files of the server state's "logs_config": elements that are
// not maps are skipped; a path, labels and enabled flag of the wrong type are
// taken as absent (labels keep only text values).
std::vector<WatchedFile> parseWatchedFiles(const ValueList& raw);

}  // namespace halvora
