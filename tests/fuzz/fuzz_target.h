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

// A target's entry point: the one libFuzzer calls in a fuzzing build. The
// ordinary test builds link every target into one replay program instead,
// where each registers under its name.
#if defined(HALVORA_FUZZ_REPLAY)
namespace halvora::fuzz {
using Target = int (*)(const uint8_t* data, size_t size);
bool registerTarget(const char* name, Target target);
}  // namespace halvora::fuzz
#define HALVORA_FUZZ_TARGET(name)                                                                      \
  static int halvoraFuzzTarget_##name(const uint8_t* data, size_t size);                                \
  [[maybe_unused]] static const bool halvoraFuzzRegistered_##name =                                     \
      ::halvora::fuzz::registerTarget(#name, halvoraFuzzTarget_##name);                                 \
  static int halvoraFuzzTarget_##name(const uint8_t* data, size_t size)
#else
#define HALVORA_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif
