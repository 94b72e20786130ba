// The os-release file, which any package may rewrite.
#include "fuzz/fuzz_target.h"
#include "modules/os/os_release.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(os_release) {
  fuzz::silenceOutput();
  (void)os::parseRelease(fuzz::asText(data, size));
  return 0;
}
