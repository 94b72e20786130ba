/*
 * Finds and runs lshw, parses its output and hands the tree to extractPCIDevices; a failing step
 * returns its own error, so no partial list comes back.
 */
#include "modules/pci/lshw_lister.h"

#include "core/log.h"
#include "modules/pci/device_extraction.h"
#include "modules/pci/lshw_node.h"

namespace halvora::pci {

std::unique_ptr<DeviceLister> NewLshwLister() { return NewLshwLister(systemPrograms(), systemClock()); }

std::unique_ptr<DeviceLister> NewLshwLister(ProgramRunner& programs, Clock& clock) {
  consoleLine("PCI: Creating Linux PCI scanner (lshw)");
  return std::make_unique<LshwLister>(programs, clock);
}

bool LshwLister::CanScan() { return programs_.lookPath("lshw").has_value(); }

Result<std::vector<PCIDevice>> LshwLister::ScanPCIDevices() {
  // Looked up for each scan, so a scan does not depend on an earlier CanScan.
  auto path = programs_.lookPath("lshw");
  if (!path) return wrapFail("lshw command not found", path.error());

  Command cmd;
  cmd.program = *path;
  cmd.args = {"-json", "-numeric"};
  // Kept apart so that warnings on the error stream cannot get into the JSON.
  cmd.capture = Command::Capture::Separate;
  ProcessResult run = programs_.run(cmd);
  if (run.error) {
    // A program that never started has no error output to quote, so this message leaves it out.
    if (run.outcome == ProcessResult::Outcome::StartFailed) {
      return wrapFail("failed to execute lshw", *run.error);
    }
    return fail(Error::withCause("lshw failed: " + run.error->message() + ", stderr: " + run.err, *run.error));
  }

  auto root = parseLshwJson(run.out);
  if (!root) return wrapFail("failed to parse lshw JSON output", root.error());

  // Taken once, so all devices of a scan carry the same time.
  const TimePoint now = clock_.localTime();
  std::vector<PCIDevice> devices;
  extractPCIDevices(devices, now, *root);
  consolef("Total PCI devices found: {}\n", devices.size());
  return devices;
}

}  // namespace halvora::pci
