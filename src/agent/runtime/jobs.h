// The thin scheduled jobs that call into the modules, and the one-time
// ClamAV installation check at agent start. Every failure is logged; none
// stops the agent.
#pragma once

#include "core/environment.h"
#include "core/program_runner.h"
#include "services/registry/registry.h"
#include "services/settings/settings_service.h"

namespace halvora {

// Runs the clamav module's "scan" over clamav.scan_paths.
// Each job returns whether it succeeded.
bool scanClamAV(Registry& registry, const SettingsService& settings);
// Runs the clamav module's "updateDatabase".
bool updateClamAVDatabase(Registry& registry);
// Fetches the watched files and delivers new log lines through the logs
// module; without a logs module there is nothing to do, which succeeds.
bool collectLogs(Registry& registry);
// Installs ClamAV through the clamav module when clamscan is not found
// through `programs`, unless AUTO_INSTALL_CLAMAV is "false" or "0".
void checkAndInstallClamAV(Registry& registry, ProgramRunner& programs,
                          const Environment& environment = systemEnvironment());

}  // namespace halvora
