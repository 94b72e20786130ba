/*
 * Runs the PCI inventory as a module: data collection, six commands and the answers to state
 * queries. Operations on the inventory share one pattern: take mu_, load the state file into
 * inventory_, ask lister_ for devices where a scan is wanted, let the store take the change, then
 * turn the outcome into Values. The load comes first so that each change starts from what the file
 * holds. A failure ends the sequence early, as an "error" entry in collected data and as a failed
 * Result elsewhere.
 */
#include "modules/pci/pci_module.h"

#include <array>
#include <string_view>

#include "modules/pci/lshw_lister.h"

namespace halvora::pci {
namespace {

constexpr const char* kNotSupported = "PCI module does not currently support reconciliation actions";
constexpr const char* kBadDesired = "desired state for pci module must be nil or an object";

Value count(size_t n) { return Value(static_cast<int64_t>(n)); }

// One device of the module data: all thirteen entries, empty ones included.
struct DeviceData {
  std::string VendorID, DeviceID, BusLocation, DeviceName, DriverName, DeviceClass, Revision;
  int64_t Width = 0;
  int64_t Clock = 0;
  std::string Handle;
  std::vector<std::string> Capabilities;
  TimePoint FirstSeen, LastSeen;
};
// Unlike the record of PCIDevice, no field here is omitEmpty and the class goes out as
// device_class, so a reader finds the same keys for each device.
HALVORA_RECORD(DeviceData, field("VendorID", &DeviceData::VendorID, "vendor_id"),
               field("DeviceID", &DeviceData::DeviceID, "device_id"),
               field("BusLocation", &DeviceData::BusLocation, "bus_location"),
               field("DeviceName", &DeviceData::DeviceName, "device_name"),
               field("DriverName", &DeviceData::DriverName, "driver_name"),
               field("DeviceClass", &DeviceData::DeviceClass, "device_class"),
               field("Revision", &DeviceData::Revision, "revision"), field("Width", &DeviceData::Width, "width"),
               field("Clock", &DeviceData::Clock, "clock").fixed64(), field("Handle", &DeviceData::Handle, "handle"),
               field("Capabilities", &DeviceData::Capabilities, "capabilities"),
               field("FirstSeen", &DeviceData::FirstSeen, "first_seen"),
               field("LastSeen", &DeviceData::LastSeen, "last_seen"))

// One device of the "list" command.
struct ListEntry {
  std::string Identifier, VendorID, DeviceID, BusLocation, DeviceName, DriverName;
  TimePoint FirstSeen, LastSeen;
};
HALVORA_RECORD(ListEntry, field("Identifier", &ListEntry::Identifier, "identifier"),
               field("VendorID", &ListEntry::VendorID, "vendor_id"),
               field("DeviceID", &ListEntry::DeviceID, "device_id"),
               field("BusLocation", &ListEntry::BusLocation, "bus_location"),
               field("DeviceName", &ListEntry::DeviceName, "device_name"),
               field("DriverName", &ListEntry::DriverName, "driver_name"),
               field("FirstSeen", &ListEntry::FirstSeen, "first_seen"),
               field("LastSeen", &ListEntry::LastSeen, "last_seen"))

ValueMap deviceData(const PCIDevice& d) {
  // The initialisers go by position, and the seven leading strings would compile in any order.
  // Class comes before Revision here, the reverse of PCIDevice, so a moved or added field must be
  // changed in both places.
  return toValueMap(DeviceData{d.VendorID, d.DeviceID, d.BusLocation, d.DeviceName, d.DriverName, d.Class,
                               d.Revision, d.Width, d.Clock, d.Handle, d.Capabilities, d.FirstSeen, d.LastSeen});
}

ValueMap listEntry(const PCIDevice& d) {
  return toValueMap(ListEntry{d.GetIdentifier(), d.VendorID, d.DeviceID, d.BusLocation, d.DeviceName,
                              d.DriverName, d.FirstSeen, d.LastSeen});
}

// CollectModuleData has no Result to fail with, so a failure becomes a map with this one entry,
// such as "Failed to load state: " followed by the cause.
ValueMap errorData(std::string_view context, const Error& e) {
  return ValueMap{{"error", Value(std::string(context) + ": " + e.message())}};
}

// Boolean text as the server writes it; anything else (a real boolean too)
// does not count as true.
bool readsTrue(const Value* v) {
  // The match is exact: "tRUE", "yes" and " true" are false, and so is the number 1, because only
  // strings get this far.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  if (v == nullptr || !v->isString()) return false;
  for (auto t : kTrue) {
    if (v->asString() == t) return true;
  }
  return false;
}

// The "device_id" argument of blacklist and whitelist.
Result<std::string> deviceIDArgument(const ValueMap& args) {
  // The text is passed on as given. To match a device it has to be the whole identifier, such as
  // 1af4:1000@0000:00:03.0, and not the bare 1000 that reports show under device_id.
  auto it = args.find("device_id");
  if (it == args.end()) return fail("device_id parameter is required");
  if (!it->second.isString()) return fail("device_id must be a string");
  return it->second.asString();
}

// Compares the addresses of the type descriptors, so only a record of exactly this type passes.
// The typed null pointer picks the halvoraRecord overload without building a snapshot.
bool isSnapshot(const Value& v) {
  return v.isRecord() && &v.asRecord().type() == &halvoraRecord(static_cast<const PCIStateSnapshot*>(nullptr)).type();
}

}  // namespace

// inventory_ must stay declared after context_ and stateFile_, since it is built from them. It
// takes the name from the member because the parameter has been moved from by then.
PCIModule::PCIModule(const ModuleContext& context, std::unique_ptr<DeviceLister> lister, std::string stateFile)
    : context_(context),
      lister_(std::move(lister)),
      stateFile_(std::move(stateFile)),
      inventory_(stateFile_, *context_.clock) {}

Result<std::unique_ptr<PCIModule>> NewPCIModule(const ModuleContext& context, PCIOptions options) {
  std::unique_ptr<DeviceLister> lister =
      options.lister ? std::move(options.lister) : NewLshwLister(*context.programs, *context.clock);
  return std::make_unique<PCIModule>(context, std::move(lister), std::move(options.stateFile));
}

bool PCIModule::CanRun() { return lister_->CanScan(); }

ValueMap PCIModule::CollectModuleData() {
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return errorData("Failed to load state", s.error());
  auto devices = lister_->ScanPCIDevices();
  if (!devices) return errorData("Failed to scan PCI devices", devices.error());
  // The change list is empty: collection refreshes the inventory without detecting changes or
  // counting them in the metrics, which the scan command does.
  if (auto s = inventory_.UpdateState(*devices, {}); !s) return errorData("Failed to update state", s.error());

  // The report is read back from the store after the update, so it carries what the store kept
  // rather than the raw scan. The reference must be used only while mu_ is held.
  const PCIState& state = inventory_.GetState();
  ValueList list;
  list.reserve(state.Devices.size());
  for (const auto& d : state.Devices) list.emplace_back(deviceData(d));
  return ValueMap{
      {"devices", Value(std::move(list))},
      {"device_count", count(state.Devices.size())},
      {"last_scan", Value(state.LastScan)},
      {"last_sync", Value(state.LastSync)},
      {"fingerprint", Value(state.Fingerprint)},
      {"blacklist", Value::strings(state.Blacklist)},
      {"server_blacklist", Value::strings(state.ServerBlacklist)},
  };
}

// The handlers capture this, so the table must not outlive the module. Each command takes mu_
// itself, and the mutex is not recursive, so none may be called with it held.
std::optional<CommandTable> PCIModule::GetCommands() {
  return CommandTable{
      {"scan", [this](const ValueMap&) { return scanCommand(); }},
      {"baseline", [this](const ValueMap&) { return baselineCommand(); }},
      {"blacklist", [this](const ValueMap& args) { return blacklistCommand(args); }},
      {"whitelist", [this](const ValueMap& args) { return whitelistCommand(args); }},
      {"status", [this](const ValueMap&) { return statusCommand(); }},
      {"list", [this](const ValueMap& args) { return listCommand(args); }},
  };
}

Result<Value> PCIModule::GetCurrentState() {
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  return toValue(PCIStateSnapshot::of(inventory_.GetState()));
}

Status PCIModule::ValidateDesiredState(const Value& desired) {
  // A snapshot is let through because that is the type GetCurrentState reports.
  if (desired.isNull() || desired.isMap() || isSnapshot(desired)) return {};
  return fail(kBadDesired);
}

// There are three outcomes: a value of the wrong type is an error, null succeeds with nothing to
// do, and a map or snapshot, even an empty map, gives a result with Success false and the reason.
Result<std::optional<ReconciliationResult>> PCIModule::ReconcileToDesiredState(const Value& desired) {
  if (auto s = ValidateDesiredState(desired); !s) return fail(s.error());
  ReconciliationResult result;
  result.ModuleName = "pci";
  result.Success = desired.isNull();
  if (!result.Success) result.ErrorMessage = kNotSupported;
  return result;
}

Result<Value> PCIModule::scanCommand() {
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  auto devices = lister_->ScanPCIDevices();
  if (!devices) return wrapFail("failed to scan PCI devices", devices.error());
  // Must come before UpdateState, while the store still holds the earlier devices to compare with.
  std::vector<PCIChange> changes = inventory_.DetectChanges(*devices);
  if (!changes.empty()) recordPCIChangeMetrics(changes);
  if (auto s = inventory_.UpdateState(*devices, changes); !s) {
    return wrapFail("failed to update state", s.error());
  }
  return Value(ValueMap{
      {"device_count", count(devices->size())},
      {"changes", count(changes.size())},
      {"scan_time", Value(context_.clock->localTime())},
  });
}

Result<Value> PCIModule::baselineCommand() {
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  auto devices = lister_->ScanPCIDevices();
  if (!devices) return wrapFail("failed to scan PCI devices", devices.error());
  if (auto s = inventory_.SetBaseline(*devices); !s) return wrapFail("failed to set baseline", s.error());
  return Value(ValueMap{
      {"baseline_devices", count(devices->size())},
      {"baseline_time", Value(context_.clock->localTime())},
  });
}

Result<Value> PCIModule::blacklistCommand(const ValueMap& args) {
  // The argument is checked before the lock and the load, so a call without a usable one never
  // touches the state file.
  auto id = deviceIDArgument(args);
  if (!id) return fail(id.error());
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  if (auto s = inventory_.AddToBlacklist(*id); !s) return wrapFail("failed to add to blacklist", s.error());
  return Value(ValueMap{{"blacklisted_device", Value(*id)}, {"action", Value("added_to_blacklist")}});
}

Result<Value> PCIModule::whitelistCommand(const ValueMap& args) {
  auto id = deviceIDArgument(args);
  if (!id) return fail(id.error());
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  if (auto s = inventory_.RemoveFromBlacklist(*id); !s) {
    return wrapFail("failed to remove from blacklist", s.error());
  }
  return Value(ValueMap{{"whitelisted_device", Value(*id)}, {"action", Value("removed_from_blacklist")}});
}

// Takes its figures from the state file and does not scan; scanner_available alone is asked of the
// lister at the time of the call.
Result<Value> PCIModule::statusCommand() {
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  const PCIState& state = inventory_.GetState();
  return Value(ValueMap{
      {"device_count", count(state.Devices.size())},
      {"pending_changes", count(state.PendingChanges.size())},
      {"last_scan", Value(state.LastScan)},
      {"last_sync", Value(state.LastSync)},
      {"fingerprint", Value(state.Fingerprint)},
      {"blacklist_count", count(state.Blacklist.size())},
      {"server_blacklist_count", count(state.ServerBlacklist.size())},
      {"scanner_available", Value(lister_->CanScan())},
  });
}

Result<Value> PCIModule::listCommand(const ValueMap& args) {
  auto it = args.find("scan");
  const bool forceScan = readsTrue(it == args.end() ? nullptr : &it->second);
  std::lock_guard lock(mu_);
  if (auto s = inventory_.LoadState(); !s) return wrapFail("failed to load state", s.error());

  std::vector<PCIDevice> scanned;
  // A forced scan is shown but not handed to the store: the saved inventory stays as it was, and
  // the entries carry the times the lister gave them.
  if (forceScan) {
    auto devices = lister_->ScanPCIDevices();
    if (!devices) return wrapFail("failed to scan PCI devices", devices.error());
    scanned = std::move(*devices);
  }
  const std::vector<PCIDevice>& devices = forceScan ? scanned : inventory_.GetState().Devices;
  ValueList list;
  list.reserve(devices.size());
  for (const auto& d : devices) list.emplace_back(listEntry(d));
  return Value(ValueMap{
      {"devices", Value(std::move(list))},
      {"device_count", count(devices.size())},
      {"scan_time", Value(context_.clock->localTime())},
  });
}

void PCIModule::recordPCIChangeMetrics(const std::vector<PCIChange>& changes) {
  // A failed host name lookup gives an empty label rather than losing the counts. It is done once
  // for the whole batch.
  auto host = context_.hostname();
  const std::string hostname = host ? *host : "";
  for (const auto& c : changes) {
    // The conditional yields a temporary string in both cases, and binding it to a const reference
    // keeps it alive to the end of the loop body.
    const std::string& cls = c.Device.Class.empty() ? std::string("Unknown") : c.Device.Class;
    context_.metrics->RecordPCIDeviceChange("", hostname, c.EventType, c.Device.VendorID, c.Device.DeviceID, cls);
  }
}

}  // namespace halvora::pci
