// The os-release file, which any package may rewrite.
#include "fuzz/fuzz_target.h"
#include "modules/os/os_release.h"

using namespace halvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silenceOutput();
  (void)os::parseRelease(fuzz::asText(data, size));
  return 0;
}
