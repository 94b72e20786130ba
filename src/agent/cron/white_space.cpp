/*
 * Recognises white space in UTF-8 text and trims or splits by it, returning views into the
 * caller's text, which must outlive them. All of it rests on whiteSpaceAt, whose nonzero result
 * serves both as the yes and as the number of bytes to step over.
 */
#include "agent/cron/white_space.h"

#include "core/text.h"

namespace halvora::cron {

namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Byte length of the white space ending at text[end - 1], or 0.
size_t whiteSpaceBefore(std::string_view text, size_t end) {
  // A white-space rune is at most three bytes long.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The match must end exactly at `end`. For a trailing NBSP (C2 A0), len 1 sees a lone
    // continuation byte and gets 0, then len 2 decodes the whole rune and returns 2.
    if (whiteSpaceAt(text, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

size_t whiteSpaceAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  char32_t r;
  bool valid;
  size_t n = text_detail::decodeRune(text, pos, r, valid);
  return valid && isSpaceRune(r) ? n : 0;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  size_t begin = 0;
  while (size_t n = whiteSpaceAt(text, begin)) begin += n;
  size_t end = text.size();
  while (end > begin) {
    size_t n = whiteSpaceBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  size_t start = 0;
  while (pos < text.size()) {
    if (size_t n = whiteSpaceAt(text, pos)) {
      if (pos > start) fields.push_back(text.substr(start, pos - start));
      pos += n;
      start = pos;
    } else {
      // One byte is enough even inside a longer rune: its continuation bytes do not decode as
      // valid, so no field is cut there.
      ++pos;
    }
  }
  if (pos > start) fields.push_back(text.substr(start, pos - start));
  return fields;
}

}  // namespace halvora::cron
