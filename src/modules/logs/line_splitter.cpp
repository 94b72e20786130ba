/*
 * feed() counts every byte it takes but stores at most the first keep_ of a line, so finish() can
 * tell from the count whether text was cut.
 */
#include "modules/logs/line_splitter.h"

#include <cstring>

namespace halvora::logs {

size_t LineSplitter::feed(std::string_view data) {
  if (complete_ || data.empty()) return 0;
  const void* nl = std::memchr(data.data(), '\n', data.size());
  const size_t body = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) : data.size();
  if (kept_.size() < keep_) kept_.append(data.data(), std::min(body, keep_ - kept_.size()));
  // An empty body leaves the flag alone, so a carriage return ending one chunk still pairs with a
  // line feed opening the next.
  if (body > 0) lastWasCr_ = data[body - 1] == '\r';
  length_ += body;
  if (nl) {
    complete_ = true;
    ++length_;
    return body + 1;
  }
  return body;
}

LineSplitter::Line LineSplitter::finish() {
  // With a keep_ of 3, "abc\r\n" has length 5 and text length 3, so it is not cut.
  uint64_t textLength = complete_ ? length_ - 1 - (lastWasCr_ ? 1 : 0) : length_;
  Line line;
  line.cut = textLength > keep_;
  kept_.resize(line.cut ? keep_ : static_cast<size_t>(textLength));
  line.text = std::move(kept_);
  kept_.clear();
  length_ = 0;
  complete_ = false;
  lastWasCr_ = false;
  return line;
}

std::string entryText(LineSplitter::Line line) {
  if (line.cut) line.text += "...[truncated]";
  return std::move(line.text);
}

}  // namespace halvora::logs
