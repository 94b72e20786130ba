// The part of the hardware lister's JSON tree that the PCI inventory reads,
// and its decoder.
//
// Decoding is that of typed JSON documents (kJsonDocument): unknown keys are
// ignored, keys match exactly or else ignoring letter case, null leaves a
// field empty, integers must be written as integers, and a key holding the
// wrong JSON type fails the whole document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace halvora::pci {

// The keys of a JSON object whose values do not matter (lshw's capabilities).
struct MapKeys : std::vector<std::string> {};
bool decodeInto(const Value& v, MapKeys& out, record_detail::Decoder& d);

struct LshwNode {
  std::string ID;
  std::string Class;
  std::string BusInfo;
  std::string Product;
  std::string Vendor;
  std::string Description;
  std::string Version;
  int64_t Width = 0;
  int64_t Clock = 0;
  std::string Handle;
  // Absent when the node has no "configuration" object (or it is null).
  std::optional<std::map<std::string, std::string>> Configuration;
  MapKeys Capabilities;
  std::vector<LshwNode> Children;
};
HALVORA_RECORD_NAMED(LshwNode, "lshwNode", field("ID", &LshwNode::ID, "id"), field("Class", &LshwNode::Class, "class"),
               field("BusInfo", &LshwNode::BusInfo, "businfo"), field("Product", &LshwNode::Product, "product"),
               field("Vendor", &LshwNode::Vendor, "vendor"),
               field("Description", &LshwNode::Description, "description"),
               field("Version", &LshwNode::Version, "version"), field("Width", &LshwNode::Width, "width"),
               field("Clock", &LshwNode::Clock, "clock"), field("Handle", &LshwNode::Handle, "handle"),
               field("Configuration", &LshwNode::Configuration, "configuration"),
               field("Capabilities", &LshwNode::Capabilities, "capabilities"),
               field("Children", &LshwNode::Children, "children"))

// Decodes the lister's output: one JSON object, the root node. Anything else
// (a top-level array or null, a syntax error, a wrongly typed field) is an
// error. Invalid UTF-8 inside strings is read as U+FFFD rather than
// rejected, so one odd firmware string cannot hide every device.
[[nodiscard]] Result<LshwNode> parseLshwJson(std::string_view text);

}  // namespace halvora::pci
