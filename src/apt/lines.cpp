#include "apt/lines.h"

namespace halvora::apt {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The limit counts the line as read, "\r" included; a terminated line may
    // use the last byte for its "\n".
    if (line.size() >= kMaxLineBytes) break;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

}  // namespace halvora::apt
