// Cuts a byte stream into lines without holding more of a line than the part
// that is kept: a line of any length costs at most `keep` bytes.
//
// Not thread-safe; one splitter per reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::logs {

class LineSplitter {
 public:
  explicit LineSplitter(size_t keep) : keep_(keep) {}

  // Takes bytes of the current line up to and including the first line feed;
  // returns how many it took. After a line feed, complete() is true and the
  // line must be taken out with finish() before more is fed.
  size_t feed(std::string_view data);
  bool complete() const { return complete_; }
  // Bytes of the current line taken so far, line feed included.
  uint64_t length() const { return length_; }

  struct Line {
    std::string text;  // at most `keep` bytes
    bool cut = false;  // the text was longer than `keep` bytes
  };
  // The current line, and starts the next. A complete line loses its line
  // feed and a carriage return right before it; an unfinished one (the end
  // of a file without a line feed) is taken as it is.
  Line finish();

 private:
  size_t keep_;
  std::string kept_;
  uint64_t length_ = 0;
  bool complete_ = false;
  bool lastWasCr_ = false;
};

// The text of an entry: the line, or its first `keep` bytes followed by
// "...[truncated]" when it was longer.
std::string entryText(LineSplitter::Line line);

}  // namespace halvora::logs
