// Turning the hardware lister's tree into PCIDevice records. Pure functions
// apart from the console lines; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "modules/pci/lshw_node.h"
#include "modules/pci/pci_device.h"

namespace halvora::pci {

// Appends the PCI devices of the subtree at node to devices, in pre-order
// (a node before its children, children in order), and prints one console
// line per device. Every device gets now as LastSeen and the zero FirstSeen.
void extractPCIDevices(std::vector<PCIDevice>& devices, const TimePoint& now, const LshwNode& node);

// Normalises a vendor or product text: every "[" and "]" at either end is
// removed (brackets inside stay), then the text is lower-cased.
// "[8086]" -> "8086"; "Intel Corporation [8086]" -> "intel corporation [8086".
std::string parseHexID(std::string_view text);

}  // namespace halvora::pci
