#include "agent/wiring/load_modules.h"

#include "modules/apt/apt_module.h"
#include "modules/filewatch/filewatch_module.h"
#include "modules/os/os_module.h"
#include "modules/pci/pci_module.h"
#include "services/settings/settings_service.h"

namespace halvora {

void LoadModules(Registry& registry, const BuildInfo& build) {
  (void)build;
  registry.registerModules(NewOsModule());
  registry.registerModules(NewAptModule());
  registry.registerModules(pci::NewPCIModule());
  registry.registerModules(filewatch::NewFileWatchModule());
  // Loads the configuration on first use.
  SettingsService& settings = GetSettingsInstance();
  (void)settings;
}

}  // namespace halvora
