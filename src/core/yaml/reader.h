// Reading YAML text into Values and into records.
//
// Plain scalars resolve as YAML 1.2 core types (null, booleans, integers,
// floats); a date-like scalar stays a string; quoted scalars are strings.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace halvora::yaml {

// Bounds on what a document may make the agent build: nesting, and nodes
// visited with aliases expanded (a few lines of aliases can name billions).
inline constexpr int kMaxYamlDepth = 256;
inline constexpr size_t kMaxYamlNodes = 1 << 20;
// Text longer than this is not parsed: "yaml: document larger than N bytes".
inline constexpr size_t kMaxYamlBytes = 4 * 1024 * 1024;

// The document as a Value (an empty document is null). An alias that
// contains itself fails with "yaml: alias refers to itself", deeper nesting
// than kMaxYamlDepth with "yaml: nesting deeper than 256 levels", more nodes
// than kMaxYamlNodes with "yaml: more than 1048576 values after expanding
// aliases".
[[nodiscard]] Result<Value> parseYaml(std::string_view text);

// A document that must be a mapping (or empty/null, which gives an empty map),
// for command properties. Other documents fail with
// "yaml: unmarshal errors:\n  line N: cannot unmarshal !!seq into a mapping".
[[nodiscard]] Result<ValueMap> parseYamlMapping(std::string_view text);

}  // namespace halvora::yaml
