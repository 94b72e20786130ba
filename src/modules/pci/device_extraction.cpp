/*
 * Walks the lister's tree and turns nodes whose bus info starts with "pci@" into PCIDevice
 * records. Vendor and product texts are normalised by parseHexID, and deviceIDOf then picks the
 * device part out of the product. The display name is worked out after both identifiers, since it
 * may have to be built from them.
 */
#include "modules/pci/device_extraction.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>

#include "core/log.h"
#include "core/text.h"

namespace halvora::pci {
namespace {

constexpr std::string_view kPciPrefix = "pci@";

// Unicode lower case through the C.UTF-8 locale's tables, independent of the
// process locale; plain ASCII when that locale is missing.
locale_t utf8Locale() {
  // Created once, on first use, and kept for the life of the process; a null handle means the
  // locale could not be created.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string toLower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  std::string out;
  out.reserve(s.size());
  // On this path bytes from 0x80 up are copied unchanged, so multi-byte characters stay whole when
  // the locale is missing.
  if (ascii || utf8Locale() == static_cast<locale_t>(nullptr)) {
    for (unsigned char c : s) out.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
    return out;
  }
  forEachRune(s, [&](char32_t r, bool valid, std::string_view) {
    // Invalid input becomes the replacement character, so the result is valid UTF-8.
    if (!valid) r = 0xFFFD;
    appendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8Locale())));
  });
  return out;
}

std::string deviceIDOf(const std::string& product) {
  if (product.empty()) return "";
  std::string id = parseHexID(product);
  // "8086:1533" gives "1533", and a text without a colon is returned whole. Two or more colons
  // leave no clear device part, so the result is empty.
  size_t first = id.find(':');
  if (first == std::string::npos) return id;
  if (id.find(':', first + 1) != std::string::npos) return "";
  return id.substr(first + 1);
}

std::string deviceNameOf(const LshwNode& node, const std::string& vendorID, const std::string& deviceID) {
  if (!node.Description.empty()) return node.Description;
  if (!node.Class.empty()) {
    std::string name = node.Class;
    // "network" becomes "Network". The cast to unsigned char is needed because toupper is
    // undefined for negative values other than EOF.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }
  return "PCI Device [" + vendorID + ":" + deviceID + "]";
}

}  // namespace

std::string parseHexID(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == '[' || text[begin] == ']')) ++begin;
  while (end > begin && (text[end - 1] == '[' || text[end - 1] == ']')) --end;
  // A text made only of brackets, such as "[]", leaves nothing between the two ends and gives an
  // empty string.
  return toLower(text.substr(begin, end - begin));
}

void extractPCIDevices(std::vector<PCIDevice>& devices, const TimePoint& now, const LshwNode& node) {
  if (node.BusInfo.starts_with(kPciPrefix)) {
    PCIDevice d;
    // "pci@0000:00:1f.6" gives "0000:00:1f.6". A bare "pci@" gives an empty location, and such a
    // node is not recorded.
    d.BusLocation = node.BusInfo.substr(kPciPrefix.size());
    d.VendorID = node.Vendor.empty() ? "" : parseHexID(node.Vendor);
    d.DeviceID = deviceIDOf(node.Product);
    if (node.Configuration) {
      if (auto it = node.Configuration->find("driver"); it != node.Configuration->end()) d.DriverName = it->second;
    }
    d.DeviceName = deviceNameOf(node, d.VendorID, d.DeviceID);
    d.Capabilities = node.Capabilities;
    d.Revision = node.Version;
    d.Class = node.Class;
    d.Width = node.Width;
    d.Clock = node.Clock;
    d.Handle = node.Handle;
    d.LastSeen = now;
    if (!d.BusLocation.empty()) {
      std::string caps = d.Capabilities.empty() ? "" : fmt::format(" caps={}", d.Capabilities.size());
      consolef("Found PCI device: [{}:{}] class={} width={} clock={} driver={}{} at {}\n", d.VendorID, d.DeviceID,
               d.Class, d.Width, d.Clock, d.DriverName, caps, d.BusLocation);
      // The move comes after the console line, which still reads the fields of d.
      devices.push_back(std::move(d));
    }
  }
  // Outside the test above, so that devices below a node that is not a PCI device, such as the
  // root, are found too.
  for (const LshwNode& child : node.Children) extractPCIDevices(devices, now, child);
}

}  // namespace halvora::pci
