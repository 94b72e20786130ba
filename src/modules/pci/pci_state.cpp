#include "modules/pci/pci_state.h"

#include <openssl/evp.h>

#include <algorithm>

namespace halvora::pci {

bool PCIState::IsBlacklisted(const PCIDevice& device) const {
  const std::string id = device.GetIdentifier();
  return std::ranges::find(ServerBlacklist, id) != ServerBlacklist.end() ||
         std::ranges::find(Blacklist, id) != Blacklist.end();
}

void PCIState::AddToBlacklist(const std::string& identifier) {
  if (std::ranges::find(Blacklist, identifier) == Blacklist.end()) Blacklist.push_back(identifier);
}

void PCIState::RemoveFromBlacklist(const std::string& identifier) {
  if (auto it = std::ranges::find(Blacklist, identifier); it != Blacklist.end()) Blacklist.erase(it);
}

const PCIDevice* PCIState::FindDevice(const std::string& identifier) const {
  for (const auto& d : Devices) {
    if (d.GetIdentifier() == identifier) return &d;
  }
  return nullptr;
}

PCIStateSnapshot PCIStateSnapshot::of(const PCIState& state) {
  return PCIStateSnapshot{state.Devices,        state.Blacklist, state.ServerBlacklist, state.PendingChanges,
                          state.LastScan,       state.LastSync,  state.Fingerprint};
}

Result<std::string> generateFingerprint(const std::vector<PCIDevice>& devices) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.GetIdentifier());
  std::ranges::sort(ids);
  std::string input;
  for (const auto& id : ids) input += id;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return fail("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace halvora::pci
