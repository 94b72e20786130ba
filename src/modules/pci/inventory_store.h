// InventoryStore: owner of the PCI inventory and its state file. Loads the
// file, compares scans with the inventory, and writes every change back
// atomically (temporary file, then rename).
//
// Not thread-safe: one operation at a time, each from its load to its save
// (the pci module holds its lock around them).
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "modules/pci/pci_state.h"

namespace halvora::pci {

class InventoryStore {
 public:
  // An empty state kept in stateFilePath; the clock gives "now" for the
  // times the manager stamps. REQUIRES: clock outlives the manager.
  InventoryStore(std::string stateFilePath, Clock& clock);

  // Replaces the state with the file's content ("failed to read state file:
  // %v", "failed to parse state file: %v"), or with an empty state when there
  // is no file. On failure the in-memory state is left unchanged.
  [[nodiscard]] Status LoadState();
  // Writes the state as JSON indented by two blanks: "failed to create state
  // directory: %v", "failed to marshal state: %v", "failed to write temporary
  // state file: %v", "failed to rename state file: %v".
  [[nodiscard]] Status SaveState();

  const PCIState& GetState() const { return state_; }
  const std::string& stateFilePath() const { return stateFilePath_; }

  // The devices a scan added ("device_added", in scan order) and the ones it
  // lost ("device_removed", in inventory order); blacklisted devices of the
  // scan do not count as present. Changes nothing.
  std::vector<PCIChange> DetectChanges(const std::vector<PCIDevice>& currentDevices) const;
  // Makes the scan's non-blacklisted devices the inventory (keeping the
  // first-seen time of devices already present), queues changes, saves.
  [[nodiscard]] Status UpdateState(const std::vector<PCIDevice>& currentDevices,
                                   const std::vector<PCIChange>& changes);
  // Makes every scanned device (blacklisted ones too) the new inventory with
  // fresh times, drops pending changes, saves.
  [[nodiscard]] Status SetBaseline(const std::vector<PCIDevice>& currentDevices);
  // Local blacklist edits; both save even when nothing changed.
  [[nodiscard]] Status AddToBlacklist(const std::string& identifier);
  [[nodiscard]] Status RemoveFromBlacklist(const std::string& identifier);

  const std::vector<PCIChange>& GetPendingChanges() const { return state_.PendingChanges; }
  size_t GetDeviceCount() const { return state_.Devices.size(); }
  TimePoint GetLastScanTime() const { return state_.LastScan; }
  TimePoint GetLastSyncTime() const { return state_.LastSync; }
  const std::string& GetFingerprint() const { return state_.Fingerprint; }

 private:
  std::string stateFilePath_;
  PCIState state_;
  Clock& clock_;
};

}  // namespace halvora::pci
