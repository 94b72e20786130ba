// The persistent PCI inventory: devices of the last scan, blacklists, pending
// changes and a fingerprint of the device set, plus the detached snapshot the
// module reports as its current state.
//
// Plain value types; not synchronised (the module serialises its operations).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/value.h"
#include "modules/pci/pci_device.h"

namespace halvora::pci {

inline constexpr const char* kDeviceAdded = "device_added";
inline constexpr const char* kDeviceRemoved = "device_removed";

struct PCIChange {
  std::string EventType;  // kDeviceAdded or kDeviceRemoved
  PCIDevice Device;
  TimePoint Timestamp;
};
HALVORA_RECORD(PCIChange, field("EventType", &PCIChange::EventType, "event_type"),
               field("Device", &PCIChange::Device, "device"),
               field("Timestamp", &PCIChange::Timestamp, "timestamp"))

struct PCIState {
  std::vector<PCIDevice> Devices;
  std::vector<std::string> Blacklist;        // local, changed by command
  std::vector<std::string> ServerBlacklist;  // only ever read from the file
  TimePoint LastScan;
  TimePoint LastSync;  // only ever read from the file
  std::vector<PCIChange> PendingChanges;  // oldest first
  std::string Fingerprint;

  // The device's identifier is on the server list or the local list (exact,
  // case-sensitive comparison).
  bool IsBlacklisted(const PCIDevice& device) const;
  // Appends to the local list unless it already holds the identifier.
  void AddToBlacklist(const std::string& identifier);
  // Removes the first equal entry of the local list, if any.
  void RemoveFromBlacklist(const std::string& identifier);
  void AddPendingChange(PCIChange change) { PendingChanges.push_back(std::move(change)); }
  void ClearPendingChanges() { PendingChanges.clear(); }
  // The first inventory device with this identifier, or nullptr.
  const PCIDevice* FindDevice(const std::string& identifier) const;
};
HALVORA_RECORD(PCIState, field("Devices", &PCIState::Devices, "devices"),
               field("Blacklist", &PCIState::Blacklist, "blacklist"),
               field("ServerBlacklist", &PCIState::ServerBlacklist, "server_blacklist"),
               field("LastScan", &PCIState::LastScan, "last_scan"),
               field("LastSync", &PCIState::LastSync, "last_sync"),
               field("PendingChanges", &PCIState::PendingChanges, "pending_changes"),
               field("Fingerprint", &PCIState::Fingerprint, "fingerprint"))

// A detached copy of the state, reported as the module's current state.
struct PCIStateSnapshot {
  std::vector<PCIDevice> Devices;
  std::vector<std::string> Blacklist;
  std::vector<std::string> ServerBlacklist;
  std::vector<PCIChange> PendingChanges;
  TimePoint LastScan;
  TimePoint LastSync;
  std::string Fingerprint;

  static PCIStateSnapshot of(const PCIState& state);
};
HALVORA_RECORD(PCIStateSnapshot, field("Devices", &PCIStateSnapshot::Devices, "devices").jsonOnly(),
               field("Blacklist", &PCIStateSnapshot::Blacklist, "blacklist").jsonOnly(),
               field("ServerBlacklist", &PCIStateSnapshot::ServerBlacklist, "server_blacklist").jsonOnly(),
               field("PendingChanges", &PCIStateSnapshot::PendingChanges, "pending_changes").jsonOnly(),
               field("LastScan", &PCIStateSnapshot::LastScan, "last_scan").jsonOnly(),
               field("LastSync", &PCIStateSnapshot::LastSync, "last_sync").jsonOnly(),
               field("Fingerprint", &PCIStateSnapshot::Fingerprint, "fingerprint").jsonOnly())

// SHA-256 over the devices' identifiers, sorted and concatenated, as 64
// lower-case hexadecimal digits. Only vendor, device and bus location count.
// Fails only when the crypto library cannot compute a digest at all.
[[nodiscard]] Result<std::string> generateFingerprint(const std::vector<PCIDevice>& devices);

}  // namespace halvora::pci
