// Shared helpers over yaml-cpp nodes (for the reader and record decoding).
// Include only in .cpp files: yaml-cpp is a heavy header.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/yaml/resolve.h"

namespace halvora::yaml {

// The YAML type of a node as its tag would name it: !!map, !!seq, !!str,
// !!int, !!float, !!bool, !!null, !!timestamp.
std::string shortTag(const YAML::Node& n);
// Resolution of a scalar node, honouring quotes and explicit tags.
Resolved resolveNode(const YAML::Node& n);
// The text of a scalar; a !!binary scalar gives its decoded bytes.
// Error: "yaml: !!binary value contains invalid base64 data".
[[nodiscard]] Result<std::string> scalarString(const YAML::Node& n);
// The node as a decoding error names it: !!seq, or !!str `abc` for scalars.
std::string describe(const YAML::Node& n);
// 1-based line of a node.
int lineOf(const YAML::Node& n);

// Parses one document (at most kMaxYamlBytes of text); a syntax error reads
// "yaml: line N: <reason>".
[[nodiscard]] Result<YAML::Node> loadYamlNode(std::string_view text);

}  // namespace halvora::yaml
