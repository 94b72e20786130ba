// DeviceLister: how the pci module finds the host's PCI devices. The module owns
// one; tests substitute their own.
#pragma once

#include <vector>

#include "core/error.h"
#include "modules/pci/pci_device.h"

namespace halvora::pci {

class DeviceLister {
 public:
  virtual ~DeviceLister() = default;
  // Whether a scan can run on this host at all.
  virtual bool CanScan() = 0;
  // All PCI devices of one scan, or an error; never a partial list.
  [[nodiscard]] virtual Result<std::vector<PCIDevice>> ScanPCIDevices() = 0;
};

}  // namespace halvora::pci
