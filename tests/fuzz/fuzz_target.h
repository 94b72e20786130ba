// Shared by every fuzz target: the entry point libFuzzer calls, and a sink
// that swallows the console lines some parsers print, so a run stays fast
// and its output readable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/log.h"

namespace halvora::fuzz {

class DiscardOutput final : public OutputSink {
 public:
  void write(OutputStream, std::string_view) override {}
};

inline void silenceOutput() {
  static DiscardOutput sink;
  static bool once = (setOutputSink(&sink), true);
  (void)once;
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace halvora::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
