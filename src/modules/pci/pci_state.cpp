/*
 * Implements the blacklist rules and the device fingerprint of the stored inventory. Devices are
 * compared by GetIdentifier, so a card moved to another bus location counts as a different device.
 */
#include "modules/pci/pci_state.h"

#include <algorithm>

#include "core/sha256.h"

namespace halvora::pci {

bool PCIState::IsBlacklisted(const PCIDevice& device) const {
  const std::string id = device.GetIdentifier();
  return std::ranges::find(ServerBlacklist, id) != ServerBlacklist.end() ||
         std::ranges::find(Blacklist, id) != Blacklist.end();
}

void PCIState::AddToBlacklist(const std::string& identifier) {
  if (std::ranges::find(Blacklist, identifier) == Blacklist.end()) Blacklist.push_back(identifier);
}

// Leaves ServerBlacklist alone, so a device that is listed there as well stays blacklisted.
void PCIState::RemoveFromBlacklist(const std::string& identifier) {
  if (auto it = std::ranges::find(Blacklist, identifier); it != Blacklist.end()) Blacklist.erase(it);
}

const PCIDevice* PCIState::FindDevice(const std::string& identifier) const {
  for (const auto& d : Devices) {
    if (d.GetIdentifier() == identifier) return &d;
  }
  return nullptr;
}

PCIStateSnapshot PCIStateSnapshot::of(const PCIState& state) {
  return PCIStateSnapshot{state.Devices,        state.Blacklist, state.ServerBlacklist, state.PendingChanges,
                          state.LastScan,       state.LastSync,  state.Fingerprint};
}

Result<std::string> generateFingerprint(const std::vector<PCIDevice>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.GetIdentifier());
  // Sorting makes the result independent of the scan order: devices found as B, A give the same
  // input AB as A, B.
  std::ranges::sort(ids);
  std::string input;
  for (const auto& id : ids) input += id;

  return sha256Hex(input);
}

}  // namespace halvora::pci
