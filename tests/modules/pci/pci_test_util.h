// Small builders shared by the pci store and module tests.
#pragma once

#include <string>
#include <vector>

#include "modules/pci/pci_device.h"

namespace halvora::pci::testutil {

// The name is built from d.DeviceID because dev has already been moved from; "1237" gives "Device
// 1237". Fields not set here keep their defaults.
inline PCIDevice device(std::string vendor, std::string dev, std::string bus, std::string cls = "") {
  PCIDevice d;
  d.VendorID = std::move(vendor);
  d.DeviceID = std::move(dev);
  d.BusLocation = std::move(bus);
  d.DeviceName = "Device " + d.DeviceID;
  d.Class = std::move(cls);
  return d;
}

// Keeps the order and any duplicates of the input.
inline std::vector<std::string> identifiers(const std::vector<PCIDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.GetIdentifier());
  return ids;
}

}  // namespace halvora::pci::testutil
