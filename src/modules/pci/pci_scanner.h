// PCIScanner: the Scanner that reads the hardware lister ("lshw -json
// -numeric"). Stateless: each scan runs the lister once, without a time limit,
// and prints one console line per device plus a total.
//
// Thread-safe: scans may run side by side.
#pragma once

#include <memory>
#include <vector>

#include "modules/pci/scanner.h"

namespace halvora::pci {

class PCIScanner : public Scanner {
 public:
  // True when "lshw" is found through the search path.
  bool CanScan() override;
  // Errors: "lshw command not found: %v", "lshw failed: %v, stderr: %s",
  // "failed to execute lshw: %v", "failed to parse lshw JSON output: %v".
  Result<std::vector<PCIDevice>> ScanPCIDevices() override;
};

// Prints "PCI: Creating Linux PCI scanner (lshw)" and returns a PCIScanner.
std::unique_ptr<Scanner> NewPCIScanner();

}  // namespace halvora::pci
