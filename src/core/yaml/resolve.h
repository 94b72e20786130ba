// How a plain (unquoted) YAML scalar is read: as null, a boolean, an integer,
// a floating-point number, a timestamp-like text, or a string. The same rules
// decide when the writer must quote a string so it reads back as a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::yaml {

struct Resolved {
  enum Kind { Null, Bool, Int, Uint, Float, Timestamp, String } kind = String;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// Resolves a plain scalar: null (~, null, Null, NULL, empty), true/false in
// three spellings, integers (decimal, 0x, 0o, 0b, leading-zero octal, "_"
// separators), floats (incl. .inf and .nan), date/time texts; else a string.
Resolved resolvePlain(std::string_view s);

// y, yes, on, n, no, off and their capitalised forms: booleans in older YAML,
// so the writer quotes them.
bool isOldBool(std::string_view s);
// 1:20 and the like: sexagesimal numbers in older YAML.
bool isBase60Float(std::string_view s);

}  // namespace halvora::yaml
