// PCIScanner: the Scanner that reads the hardware lister ("lshw -json
// -numeric"). Stateless: each scan runs the lister once, without a time limit,
// and prints one console line per device plus a total.
//
// Thread-safe: scans may run side by side.
#pragma once

#include <memory>
#include <vector>

#include "core/clock.h"
#include "core/program_runner.h"
#include "modules/pci/scanner.h"

namespace halvora::pci {

class PCIScanner : public Scanner {
 public:
  // REQUIRES: programs and clock outlive the scanner.
  PCIScanner(ProgramRunner& programs, Clock& clock) : programs_(programs), clock_(clock) {}

  // True when "lshw" is found through the search path.
  bool CanScan() override;
  // Errors: "lshw command not found: %v", "lshw failed: %v, stderr: %s",
  // "failed to execute lshw: %v", "failed to parse lshw JSON output: %v".
  [[nodiscard]] Result<std::vector<PCIDevice>> ScanPCIDevices() override;

 private:
  ProgramRunner& programs_;
  Clock& clock_;
};

// Prints "PCI: Creating Linux PCI scanner (lshw)" and returns a PCIScanner
// over the real programs and clock, or the given ones.
std::unique_ptr<Scanner> NewPCIScanner();
std::unique_ptr<Scanner> NewPCIScanner(ProgramRunner& programs, Clock& clock);

}  // namespace halvora::pci
