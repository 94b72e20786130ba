/*
 * Trims, splits and compares short texts. The view-returning helpers copy no characters, so their
 * results are valid only as long as the text passed in.
 */
#include "core/strings.h"

#include <cctype>

namespace halvora {

namespace {

std::string_view trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Nothing but trimmed characters, or empty: without this return, substr would get npos as its
  // start and throw.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view trimSpaceView(std::string_view s) { return trimChars(s, " \t\n\v\f\r"); }

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::string_view trimBlanks(std::string_view s) { return trimChars(s, " \t"); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    // With no separator left, npos makes this the whole rest. "a,,b" gives "a", "", "b", and "a,"
    // ends with an empty piece.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string toLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7f can be.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace halvora
