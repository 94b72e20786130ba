// The line splitter of the log reader: whatever the bytes and however they
// are cut into reads, the lines must be those of splitting the whole text at
// once, each cut to the kept length.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "modules/logs/line_splitter.h"

using namespace halvora;

namespace {

std::vector<std::string> splitWhole(std::string_view text, size_t keep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() > keep ? line.substr(0, keep) + "...[truncated]" : line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

HALVORA_FUZZ_TARGET(log_lines) {
  fuzz::silenceOutput();
  if (size < 2) return 0;
  const size_t keep = data[0] % 40;
  const size_t piece = 1 + data[1] % 16;
  std::string_view text = fuzz::asText(data + 2, size - 2);

  logs::LineSplitter splitter(keep);
  std::vector<std::string> got;
  uint64_t consumed = 0;
  for (size_t pos = 0; pos < text.size(); pos += piece) {
    std::string_view chunk = text.substr(pos, piece);
    size_t used = 0;
    while (used < chunk.size()) {
      used += splitter.feed(chunk.substr(used));
      if (splitter.complete()) {
        consumed += splitter.length();
        got.push_back(logs::entryText(splitter.finish()));
      }
    }
  }
  if (splitter.length() > 0) {
    consumed += splitter.length();
    got.push_back(logs::entryText(splitter.finish()));
  }
  if (got != splitWhole(text, keep) || consumed != text.size()) std::abort();
  return 0;
}
