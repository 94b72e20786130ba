/*
 * Builds the identifier, such as 1af4:1000@0000:00:03.0, from three fields.
 */
#include "modules/pci/pci_device.h"

namespace halvora::pci {

std::string PCIDevice::GetIdentifier() const { return VendorID + ":" + DeviceID + "@" + BusLocation; }

}  // namespace halvora::pci
