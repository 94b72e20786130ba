// LshwLister: the DeviceLister that reads the hardware lister ("lshw -json
// -numeric"). Stateless: each scan runs the lister once, without a time limit,
// and prints one console line per device plus a total.
//
// Thread-safe: scans may run side by side.
#pragma once

#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/program_runner.h"
#include "modules/pci/device_lister.h"

namespace halvora::pci {

class LshwLister : public DeviceLister {
 public:
  // REQUIRES: programs and clock outlive the scanner.
  LshwLister(ProgramRunner& programs, Clock& clock) : programs_(programs), clock_(clock) {}

  // True when "lshw" is found through the search path.
  bool CanScan() override;
  // Errors: "lshw command not found: %v", "lshw failed: %v, stderr: %s",
  // "failed to execute lshw: %v", "failed to parse lshw JSON output: %v".
  [[nodiscard]] Result<std::vector<PCIDevice>> ScanPCIDevices() override;

 private:
  ProgramRunner& programs_;
  Clock& clock_;
};

// Prints "PCI: Creating Linux PCI scanner (lshw)" and returns a LshwLister
// over the real programs and clock, or the given ones.
std::unique_ptr<DeviceLister> NewLshwLister();
std::unique_ptr<DeviceLister> NewLshwLister(ProgramRunner& programs, Clock& clock);

}  // namespace halvora::pci
