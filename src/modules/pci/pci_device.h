// PCIDevice: one PCI function as the inventory knows it. Scans produce these
// records, the state store keeps lists of them, the module reports them.
//
// Plain value type; no synchronisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/value.h"

namespace halvora::pci {

struct PCIDevice {
  std::string VendorID;
  std::string DeviceID;
  std::string BusLocation;  // PCI address without the "pci@" prefix
  std::string DeviceName;
  std::string DriverName;
  std::string Revision;
  std::string Class;
  int64_t Width = 0;
  int64_t Clock = 0;  // hertz
  std::string Handle;
  std::vector<std::string> Capabilities;
  TimePoint FirstSeen;  // the zero time until the inventory keeps the device
  TimePoint LastSeen;

  // "<vendor>:<device>@<bus location>": the key of blacklists, change
  // detection and the fingerprint.
  std::string GetIdentifier() const;
};
HALVORA_RECORD(PCIDevice, field("VendorID", &PCIDevice::VendorID, "vendor_id"),
               field("DeviceID", &PCIDevice::DeviceID, "device_id"),
               field("BusLocation", &PCIDevice::BusLocation, "bus_location"),
               field("DeviceName", &PCIDevice::DeviceName, "device_name"),
               field("DriverName", &PCIDevice::DriverName, "driver_name").omitEmpty(),
               field("Revision", &PCIDevice::Revision, "revision").omitEmpty(),
               field("Class", &PCIDevice::Class, "class").omitEmpty(),
               field("Width", &PCIDevice::Width, "width").omitEmpty(),
               field("Clock", &PCIDevice::Clock, "clock").omitEmpty().fixed64(),
               field("Handle", &PCIDevice::Handle, "handle").omitEmpty(),
               field("Capabilities", &PCIDevice::Capabilities, "capabilities").omitEmpty(),
               field("FirstSeen", &PCIDevice::FirstSeen, "first_seen"),
               field("LastSeen", &PCIDevice::LastSeen, "last_seen"))

}  // namespace halvora::pci
