// Splitting text into lines the way every listing and file of the agent is
// read: at "\n", a "\r" before it dropped, the last line needs no terminator;
// a line of 64 KiB (65,536 bytes) or more ends the reading, the lines before
// it remain.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvora {

inline constexpr size_t kMaxLineLength = 64 * 1024;

// Calls f(line) for each line; stops early at an overlong line.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (line.size() >= kMaxLineLength) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

}  // namespace halvora
