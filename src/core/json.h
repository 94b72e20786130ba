// JSON text of Values, as the server and the state files see it.
//
// Writing: records as objects with their JSON keys in field order (fields
// marked omit-when-empty left out when empty), maps with keys in ascending
// byte order, absent lists/maps/records as null. Strings escape <, >, & as
// \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, and write invalid
// UTF-8 bytes as \ufffd. Numbers: integers in decimal, doubles in the shortest
// form that reads back the same, with an exponent below 1e-6 and from 1e21.
// Times in RFC 3339 with trimmed nanoseconds; bytes as padded base64.
// Compact by default; indent > 0 writes one member per line with that many
// blanks per level (no trailing newline).
//
// Reading: objects become maps, arrays lists; a number written as an integer
// becomes an integer (unsigned when it only fits so), any other number a
// double, unless the caller asks for every number as a double, which is how
// the server's JSON answers are read.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace halvora {

// Fails only for doubles that JSON cannot hold: "json: unsupported value: NaN".
[[nodiscard]] Result<std::string> toJson(const Value& v, int indent = 0);

enum class JsonNumbers { Typed, AllDoubles };

// Arrays and objects nest at most this deep; deeper input fails with
// "exceeded max depth of 512" instead of exhausting the stack.
inline constexpr int kMaxJsonDepth = 512;
// A document holds at most this many values (scalars, arrays and objects),
// so a small text cannot expand into gigabytes of Values: "json: more than
// 1048576 values".
inline constexpr size_t kMaxJsonValues = 1 << 20;

// Parses one JSON text. Empty or cut-off input fails with
// "unexpected end of JSON input".
// Linear in the text: each value is moved into its list or map once.
[[nodiscard]] Result<Value> parseJson(std::string_view text, JsonNumbers numbers = JsonNumbers::Typed);

// What the last parseJson on this thread did: the parser's events (values,
// member names, container ends) and the moves of finished values into their
// list or map (or out as the result). Both grow with the input, never with
// its square; tests hold the reader to that.
struct JsonReadWork {
  size_t events = 0;
  size_t moves = 0;
};
JsonReadWork lastJsonReadWork();

// Appends the text as a JSON string, quoted and escaped as toJson writes it.
void appendJsonString(std::string& out, std::string_view s);

// The double in JSON number form (no exponent between 1e-6 and 1e21).
std::string jsonNumber(double d, bool float32 = false);

std::string base64Encode(const std::vector<uint8_t>& data);

}  // namespace halvora
