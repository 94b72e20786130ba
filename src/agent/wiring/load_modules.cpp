#include "agent/wiring/load_modules.h"

#include "modules/app/app_module.h"
#include "modules/apt/apt_module.h"
#include "modules/clamav/clamav_module.h"
#include "modules/filewatch/filewatch_module.h"
#include "modules/logs/logs_module.h"
#include "modules/openstack/openstack_module.h"
#include "modules/os/os_module.h"
#include "modules/pci/pci_module.h"
#include "core/log.h"
#include "metrics/health_metrics.h"
#include "services/api/api_service.h"
#include "services/settings/settings_service.h"

namespace halvora {
namespace {

// The clamav module keeps its own copy of the section; later changes of the
// agent's configuration do not reach it.
std::unique_ptr<ModuleInterface> newClamAVModule(const SettingsService& settings) {
  const ClamAVConfig& c = settings.config().ClamAV;
  clamav::ClamAVOptions options;
  options.config = clamav::ClamAVConfig{c.Enabled,    c.SocketPath,   c.ScanSchedule, c.DatabaseUpdateSchedule,
                                        c.ScanPaths,  c.ExcludePaths, c.ScanTimeout,  c.DatabasePath};
  return clamav::NewClamAVModule(std::move(options));
}

// The module shares the configuration's section (and its lock), so the
// watched files it merges reach the file with the next save.
void registerLogsModule(Registry& registry, SettingsService& settings) {
  std::string id = settings.id();
  logs::LogsDependencies deps = logs::productionLogsDependencies(GetApiInstance());
  deps.health = &GetHealthMetrics();
  auto module = logs::NewLogsModule(logs::SharedLogsConfig{&settings.config().Logs, &settings.mutex()},
                                    std::move(deps), id.empty() ? "unknown" : id);
  if (!module) {
    consolef("Failed to initialize logs module: {}\n", module.error().message());
    return;
  }
  registry.registerModules(std::move(*module));
}

}  // namespace

void LoadModules(Registry& registry, const BuildInfo& build) {
  registry.registerModules(NewOsModule());
  registry.registerModules(NewAptModule());
  app::AppOptions app{.version = build.version, .build = build.build};
  if (!build.executable.empty()) {
    app.executablePath = [path = build.executable]() -> Result<std::string> { return path; };
  }
  registry.registerModules(app::NewAppModule(std::move(app)));
  registry.registerModules(
      openstack::NewOpenStackModule({.baseUrl = openstack::metadataBaseUrlFromEnvironment()}));
  registry.registerModules(pci::NewPCIModule());
  // Loads the configuration on first use.
  SettingsService& settings = GetSettingsInstance();
  // The filewatch module takes a copy of its section, like the clamav module.
  if (settings.config().FileWatch.Enabled) {
    registry.registerModules(filewatch::NewFileWatchModule(settings.config().FileWatch));
  }
  registry.registerModules(newClamAVModule(settings));
  if (settings.config().Logs.Enabled) registerLogsModule(registry, settings);
}

}  // namespace halvora
