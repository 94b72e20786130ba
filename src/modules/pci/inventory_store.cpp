/*
 * Keeps the PCI inventory in memory and in a state file, matching devices by identifier. A scan is
 * first given to DetectChanges, which compares it with the old inventory, and then to UpdateState
 * together with the changes found; after UpdateState the old inventory is gone and the comparison
 * would have nothing to show. Operations that modify the state change memory first and save last,
 * so a failed save leaves memory ahead of the file.
 */
#include "modules/pci/inventory_store.h"

#include <map>

#include "core/state_file.h"

namespace halvora::pci {
namespace {

// Devices by identifier (a later duplicate replaces an earlier one), and the
// identifiers in the order they first appear.
struct DeviceIndex {
  // The pointers refer to elements of the vector being indexed, which must stay alive and
  // unmodified while the index is in use.
  std::map<std::string, const PCIDevice*> byID;
  std::vector<std::string> order;

  void add(const PCIDevice& d) {
    std::string id = d.GetIdentifier();
    auto [it, inserted] = byID.insert_or_assign(id, &d);
    // Adding A, B, A gives the order A, B, with A pointing to its last occurrence. The map holds
    // its own copy of id, so moving it here is fine.
    if (inserted) order.push_back(std::move(id));
  }
  bool contains(const std::string& id) const { return byID.contains(id); }
};

}  // namespace

InventoryStore::InventoryStore(std::string stateFilePath, Clock& clock)
    : stateFilePath_(std::move(stateFilePath)), clock_(clock) {}

Status InventoryStore::LoadState() {
  // Keys the file lacks keep what memory holds, as when it was last loaded.
  auto loaded = loadStateFile(stateFilePath_, state_);
  if (!loaded) return fail(loaded.error());
  state_ = std::move(*loaded).value_or(PCIState{});
  return {};
}

Status InventoryStore::SaveState() { return saveStateFile(stateFilePath_, state_); }

std::vector<PCIChange> InventoryStore::DetectChanges(const std::vector<PCIDevice>& currentDevices) const {
  const TimePoint now = clock_.localTime();
  DeviceIndex scanned;
  for (const auto& d : currentDevices) {
    // Only the scan is filtered: a device that is in the inventory and has since been blacklisted
    // is reported as removed.
    if (!state_.IsBlacklisted(d)) scanned.add(d);
  }
  DeviceIndex inventory;
  for (const auto& d : state_.Devices) inventory.add(d);

  std::vector<PCIChange> changes;
  // With A and B in the inventory and B and C in the scan, C is added here and A is removed by the
  // next loop.
  for (const auto& id : scanned.order) {
    if (!inventory.contains(id)) changes.push_back(PCIChange{kDeviceAdded, *scanned.byID.at(id), now});
  }
  for (const auto& id : inventory.order) {
    if (!scanned.contains(id)) changes.push_back(PCIChange{kDeviceRemoved, *inventory.byID.at(id), now});
  }
  return changes;
}

Status InventoryStore::UpdateState(const std::vector<PCIDevice>& currentDevices,
                                 const std::vector<PCIChange>& changes) {
  const TimePoint now = clock_.localTime();
  std::vector<PCIDevice> kept;
  kept.reserve(currentDevices.size());
  for (const auto& d : currentDevices) {
    if (state_.IsBlacklisted(d)) continue;
    PCIDevice device = d;
    device.LastSeen = now;
    // Looks in the old inventory, so this must happen before state_.Devices is replaced below.
    const PCIDevice* known = state_.FindDevice(device.GetIdentifier());
    device.FirstSeen = known != nullptr ? known->FirstSeen : now;
    kept.push_back(std::move(device));
  }
  // Computed before any member is touched, so a failure here leaves the state as it was.
  auto fingerprint = generateFingerprint(kept);
  if (!fingerprint) return wrapFail("failed to compute fingerprint", fingerprint.error());

  state_.Devices = std::move(kept);
  state_.LastScan = now;
  state_.Fingerprint = std::move(*fingerprint);
  // Changes already pending are kept and the new ones join them; SetBaseline is what clears the
  // queue.
  for (const auto& c : changes) state_.AddPendingChange(c);
  return SaveState();
}

Status InventoryStore::SetBaseline(const std::vector<PCIDevice>& currentDevices) {
  const TimePoint now = clock_.localTime();
  // A copy, because the times are overwritten. Unlike UpdateState, first-seen times of known
  // devices are not carried over.
  std::vector<PCIDevice> devices = currentDevices;
  for (auto& d : devices) {
    d.FirstSeen = now;
    d.LastSeen = now;
  }
  auto fingerprint = generateFingerprint(devices);
  if (!fingerprint) return wrapFail("failed to compute fingerprint", fingerprint.error());

  state_.Devices = std::move(devices);
  state_.LastScan = now;
  state_.Fingerprint = std::move(*fingerprint);
  state_.ClearPendingChanges();
  return SaveState();
}

Status InventoryStore::AddToBlacklist(const std::string& identifier) {
  state_.AddToBlacklist(identifier);
  return SaveState();
}

Status InventoryStore::RemoveFromBlacklist(const std::string& identifier) {
  state_.RemoveFromBlacklist(identifier);
  return SaveState();
}

}  // namespace halvora::pci
