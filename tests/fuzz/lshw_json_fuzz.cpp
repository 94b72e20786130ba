// The hardware lister's JSON document, then the device extraction that walks
// its tree.
#include <vector>

#include "fuzz/fuzz_target.h"
#include "modules/pci/device_extraction.h"
#include "modules/pci/lshw_node.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(lshw_json) {
  fuzz::silenceOutput();
  auto root = pci::parseLshwJson(fuzz::asText(data, size));
  if (!root) return 0;
  std::vector<pci::PCIDevice> devices;
  pci::extractPCIDevices(devices, TimePoint{}, *root);
  return 0;
}
