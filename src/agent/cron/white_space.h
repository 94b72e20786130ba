// White space as schedule expressions and configuration values know it: the
// ASCII blanks and line breaks plus the Unicode space characters (NBSP, NEL,
// U+2000..U+200A, ...). Invalid UTF-8 bytes are never white space.
//
// Pure functions; thread-safe.
#pragma once

#include <string_view>
#include <vector>

namespace halvora::cron {

// The text without leading and trailing white space (core's trimSpace knows
// ASCII white space only).
std::string_view trimUnicodeSpace(std::string_view text);

// The pieces of text between runs of white space; empty pieces are dropped.
std::vector<std::string_view> splitFields(std::string_view text);

// Byte length of the white-space character at text[pos], or 0 if there is none.
size_t whiteSpaceAt(std::string_view text, size_t pos);

}  // namespace halvora::cron
