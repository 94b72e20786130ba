// YAML text of Values: block style, four blanks of indentation per level,
// sequence items indented under their key, no line folding. Records are
// mappings in field order keyed by their YAML key (or lower-cased field
// name). Strings are written plain where YAML reads them back as the same
// string, otherwise quoted: single quotes where an indicator forbids plain
// text (such as a leading "@"), double quotes for texts that would read as
// another type ("", true, 300, 1:20, yes) or hold special characters; texts
// with line breaks as literal blocks. The result ends with a line break.
#pragma once

#include <string>

#include "core/value.h"

namespace halvora::yaml {

std::string toYaml(const Value& v);

}  // namespace halvora::yaml
