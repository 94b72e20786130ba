#include "modules/pci/pci_module.h"

#include <array>
#include <string_view>

namespace halvora::pci {
namespace {

constexpr const char* kNotSupported = "PCI module does not currently support reconciliation actions";
constexpr const char* kBadDesired = "desired state for pci module must be nil or an object";

Value count(size_t n) { return Value(static_cast<int64_t>(n)); }

ValueMap deviceData(const PCIDevice& d) {
  return ValueMap{
      {"vendor_id", Value(d.VendorID)},
      {"device_id", Value(d.DeviceID)},
      {"bus_location", Value(d.BusLocation)},
      {"device_name", Value(d.DeviceName)},
      {"driver_name", Value(d.DriverName)},
      {"device_class", Value(d.Class)},
      {"revision", Value(d.Revision)},
      {"width", Value(d.Width)},
      {"clock", Value::int64(d.Clock)},
      {"handle", Value(d.Handle)},
      {"capabilities", Value::strings(d.Capabilities)},
      {"first_seen", Value(d.FirstSeen)},
      {"last_seen", Value(d.LastSeen)},
  };
}

ValueMap listEntry(const PCIDevice& d) {
  return ValueMap{
      {"identifier", Value(d.GetIdentifier())},
      {"vendor_id", Value(d.VendorID)},
      {"device_id", Value(d.DeviceID)},
      {"bus_location", Value(d.BusLocation)},
      {"device_name", Value(d.DeviceName)},
      {"driver_name", Value(d.DriverName)},
      {"first_seen", Value(d.FirstSeen)},
      {"last_seen", Value(d.LastSeen)},
  };
}

ValueMap errorData(std::string_view context, const Error& e) {
  return ValueMap{{"error", Value(std::string(context) + ": " + e.message())}};
}

// Boolean text as the server writes it; anything else (a real boolean too)
// does not count as true.
bool readsTrue(const Value* v) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  if (v == nullptr || !v->isString()) return false;
  for (auto t : kTrue) {
    if (v->asString() == t) return true;
  }
  return false;
}

// The "device_id" argument of blacklist and whitelist.
Result<std::string> deviceIDArgument(const ValueMap& args) {
  auto it = args.find("device_id");
  if (it == args.end()) return fail("device_id parameter is required");
  if (!it->second.isString()) return fail("device_id must be a string");
  return it->second.asString();
}

bool isSnapshot(const Value& v) {
  return v.isRecord() && &v.asRecord().type() == &halvoraRecord(static_cast<const PCIStateSnapshot*>(nullptr)).type();
}

}  // namespace

PCIModule::PCIModule(std::unique_ptr<Scanner> scanner, std::string stateFile, HostnameFn hostname,
                     PCIChangeRecorder recordChange)
    : scanner_(std::move(scanner)),
      stateFile_(std::move(stateFile)),
      hostname_(std::move(hostname)),
      recordChange_(std::move(recordChange)),
      stateManager_(stateFile_) {}

bool PCIModule::CanRun() { return scanner_->CanScan(); }

ValueMap PCIModule::CollectModuleData() {
  std::lock_guard lock(mu_);
  if (auto s = stateManager_.LoadState(); !s) return errorData("Failed to load state", s.error());
  auto devices = scanner_->ScanPCIDevices();
  if (!devices) return errorData("Failed to scan PCI devices", devices.error());
  if (auto s = stateManager_.UpdateState(*devices, {}); !s) return errorData("Failed to update state", s.error());

  const PCIState& state = stateManager_.GetState();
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
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  return toValue(PCIStateSnapshot::of(stateManager_.GetState()));
}

Status PCIModule::ValidateDesiredState(const Value& desired) {
  if (desired.isNull() || desired.isMap() || isSnapshot(desired)) return {};
  return fail(kBadDesired);
}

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
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  auto devices = scanner_->ScanPCIDevices();
  if (!devices) return wrapFail("failed to scan PCI devices", devices.error());
  std::vector<PCIChange> changes = stateManager_.DetectChanges(*devices);
  if (!changes.empty()) recordPCIChangeMetrics(changes);
  if (auto s = stateManager_.UpdateState(*devices, changes); !s) {
    return wrapFail("failed to update state", s.error());
  }
  return Value(ValueMap{
      {"device_count", count(devices->size())},
      {"changes", count(changes.size())},
      {"scan_time", Value(TimePoint::now())},
  });
}

Result<Value> PCIModule::baselineCommand() {
  std::lock_guard lock(mu_);
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  auto devices = scanner_->ScanPCIDevices();
  if (!devices) return wrapFail("failed to scan PCI devices", devices.error());
  if (auto s = stateManager_.SetBaseline(*devices); !s) return wrapFail("failed to set baseline", s.error());
  return Value(ValueMap{
      {"baseline_devices", count(devices->size())},
      {"baseline_time", Value(TimePoint::now())},
  });
}

Result<Value> PCIModule::blacklistCommand(const ValueMap& args) {
  auto id = deviceIDArgument(args);
  if (!id) return fail(id.error());
  std::lock_guard lock(mu_);
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  if (auto s = stateManager_.AddToBlacklist(*id); !s) return wrapFail("failed to add to blacklist", s.error());
  return Value(ValueMap{{"blacklisted_device", Value(*id)}, {"action", Value("added_to_blacklist")}});
}

Result<Value> PCIModule::whitelistCommand(const ValueMap& args) {
  auto id = deviceIDArgument(args);
  if (!id) return fail(id.error());
  std::lock_guard lock(mu_);
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  if (auto s = stateManager_.RemoveFromBlacklist(*id); !s) {
    return wrapFail("failed to remove from blacklist", s.error());
  }
  return Value(ValueMap{{"whitelisted_device", Value(*id)}, {"action", Value("removed_from_blacklist")}});
}

Result<Value> PCIModule::statusCommand() {
  std::lock_guard lock(mu_);
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());
  const PCIState& state = stateManager_.GetState();
  return Value(ValueMap{
      {"device_count", count(state.Devices.size())},
      {"pending_changes", count(state.PendingChanges.size())},
      {"last_scan", Value(state.LastScan)},
      {"last_sync", Value(state.LastSync)},
      {"fingerprint", Value(state.Fingerprint)},
      {"blacklist_count", count(state.Blacklist.size())},
      {"server_blacklist_count", count(state.ServerBlacklist.size())},
      {"scanner_available", Value(scanner_->CanScan())},
  });
}

Result<Value> PCIModule::listCommand(const ValueMap& args) {
  auto it = args.find("scan");
  const bool forceScan = readsTrue(it == args.end() ? nullptr : &it->second);
  std::lock_guard lock(mu_);
  if (auto s = stateManager_.LoadState(); !s) return wrapFail("failed to load state", s.error());

  std::vector<PCIDevice> scanned;
  if (forceScan) {
    auto devices = scanner_->ScanPCIDevices();
    if (!devices) return wrapFail("failed to scan PCI devices", devices.error());
    scanned = std::move(*devices);
  }
  const std::vector<PCIDevice>& devices = forceScan ? scanned : stateManager_.GetState().Devices;
  ValueList list;
  list.reserve(devices.size());
  for (const auto& d : devices) list.emplace_back(listEntry(d));
  return Value(ValueMap{
      {"devices", Value(std::move(list))},
      {"device_count", count(devices.size())},
      {"scan_time", Value(TimePoint::now())},
  });
}

void PCIModule::recordPCIChangeMetrics(const std::vector<PCIChange>& changes) {
  auto host = hostname_();
  const std::string hostname = host ? *host : "";
  for (const auto& c : changes) {
    const std::string& cls = c.Device.Class.empty() ? std::string("Unknown") : c.Device.Class;
    recordChange_("", hostname, c.EventType, c.Device.VendorID, c.Device.DeviceID, cls);
  }
}

}  // namespace halvora::pci
