// The module's production wiring, apart from the module so that code built
// with its own scanner and recorder does not pull in the real ones.
#include "metrics/metrics_service.h"
#include "modules/pci/pci_module.h"
#include "modules/pci/pci_scanner.h"

namespace halvora::pci {

std::unique_ptr<PCIModule> NewPCIModule() { return NewPCIModule(PCIModuleOptions{}); }

std::unique_ptr<PCIModule> NewPCIModule(PCIModuleOptions options) {
  if (!options.scanner) options.scanner = NewPCIScanner(*options.programs, *options.clock);
  if (!options.hostname) options.hostname = &systemHostname;
  if (!options.recordChange) {
    options.recordChange = [](const std::string& hostID, const std::string& hostname, const std::string& eventType,
                              const std::string& vendorID, const std::string& deviceID,
                              const std::string& deviceClass) {
      GetMetricsService().RecordPCIDeviceChange(hostID, hostname, eventType, vendorID, deviceID, deviceClass);
    };
  }
  return std::make_unique<PCIModule>(std::move(options.scanner), std::move(options.stateFile),
                                     std::move(options.hostname), std::move(options.recordChange), *options.clock);
}

}  // namespace halvora::pci
