// The modules of the agent, in the order they are offered for registration.
#include "modules/apt/apt_module.h"
#include "modules/filewatch/module.h"
#include "modules/os/os_module.h"
#include "modules/pci/pci_module.h"
#include "services/registry/registry.h"
#include "services/settings/settings_service.h"

namespace halvora {

void Registry::LoadModules(const std::string& version, const std::string& build) {
  (void)version;
  (void)build;
  registerModules(NewOsModule());
  registerModules(NewAptModule());
  registerModules(pci::NewPCIModule());
  registerModules(filewatch::NewFileWatchModule());
  // Loads the configuration on first use.
  SettingsService& settings = GetSettingsInstance();
  (void)settings;
}

}  // namespace halvora
