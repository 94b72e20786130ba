// The MessagePack byte format of Values, written and read by hand because the
// server sees the exact bytes: integer widths, string formats and timestamp
// forms are fixed, and a decoded integer keeps its wire width.
//
// Writing:
//   - records are maps of their fields in field order under their MessagePack
//     keys; a field marked omit-when-empty for MessagePack is skipped when
//     empty and the map length counts only the fields written;
//   - maps are maps (keys in ascending order), lists arrays, null nil;
//   - strings and byte strings take the smallest of fixstr/str8/16/32 and
//     bin8/16/32;
//   - an ordinary integer takes the smallest form (positive fixint,
//     uint8..uint64 for non-negative values; negative fixint, int8..int64 for
//     negative ones); a declared 64-bit integer is always int 64 (0xd3) and a
//     64-bit unsigned one uint 64 (0xcf); an integer decoded with width 8, 16
//     or 32 is written again in that form when its value fits it;
//   - doubles are float 64, float32 values float 32;
//   - points in time use the timestamp extension (type -1) in its smallest
//     form: 32-bit (no nanoseconds, seconds in uint32), 64-bit (seconds in 34
//     bits) or 96-bit.
//
// Reading (into a Value):
//   - positive and negative fixint become ordinary integers (so they are
//     written back as the same single byte);
//   - uint 8/16/32/64 become unsigned integers of that width, int 8/16/32/64
//     signed integers of that width;
//   - maps become ValueMaps (keys must be strings), arrays lists, nil null,
//     str strings, bin byte strings, float 32/64 doubles (float 32 marked);
//   - a timestamp extension becomes a TimePoint in the local zone's offset, the
//     zone a decoded time is shown in by the agent's log and text forms;
//   - other extension types, the unused code 0xc1, non-string map keys,
//     truncated input, nesting deeper than kMaxDepth, more than kMaxValues
//     values and bytes after the value fail. Empty input fails with "EOF", input cut off inside a value with
//     "unexpected EOF".
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/value.h"

namespace halvora::msgpack_format {

inline constexpr int kMaxDepth = 512;
// A small answer must not expand into gigabytes of Values (a nil takes one
// byte on the wire and a Value forty in memory).
inline constexpr size_t kMaxValues = 1 << 20;

// Appends the MessagePack form of v to out.
void pack(const Value& v, std::string& out);
std::string pack(const Value& v);

// Decodes exactly one value that fills the whole input.
[[nodiscard]] Result<Value> unpack(std::string_view data);

}  // namespace halvora::msgpack_format
