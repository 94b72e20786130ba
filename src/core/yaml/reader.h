// Reading YAML text into Values and into records.
//
// Plain scalars resolve as YAML 1.2 core types (null, booleans, integers,
// floats); a date-like scalar stays a string; quoted scalars are strings.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace halvora::yaml {

// The document as a Value (an empty document is null).
[[nodiscard]] Result<Value> parseYaml(std::string_view text);

// A document that must be a mapping (or empty/null, which gives an empty map),
// for command properties. Other documents fail with
// "yaml: unmarshal errors:\n  line N: cannot unmarshal !!seq into a mapping".
[[nodiscard]] Result<ValueMap> parseYamlMapping(std::string_view text);

}  // namespace halvora::yaml
