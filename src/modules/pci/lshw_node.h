// The part of the hardware lister's JSON tree that the PCI inventory reads,
// and its strict decoder.
//
// Decoding follows the usual rules for typed JSON records: unknown keys are
// ignored, keys match exactly or else ignoring letter case, null leaves a
// field empty, and a key holding the wrong JSON type fails the whole
// document. Integers must be written as integers (no fraction, no exponent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvora::pci {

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
  // Only the keys of lshw's capabilities object matter.
  std::vector<std::string> Capabilities;
  std::vector<LshwNode> Children;
};

// Decodes the lister's output: one JSON object, the root node. Anything else
// (a top-level array, a syntax error, a wrongly typed field) is an error.
// Invalid UTF-8 inside strings is read as U+FFFD rather than rejected, so one
// odd firmware string cannot hide every device.
[[nodiscard]] Result<LshwNode> parseLshwJson(std::string_view text);

}  // namespace halvora::pci
