// What the package tools print (dpkg-query rows, the apt lists, the policy
// output) and the lines of the source lists.
#include "apt/listings.h"
#include "apt/package_tools.h"
#include "apt/sources.h"
#include "core/lines.h"
#include "fuzz/fuzz_target.h"

using namespace halvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::silenceOutput();
  const auto text = fuzz::asText(data, size);
  (void)apt::parseDpkgQueryOutput(text);
  (void)apt::parseUpgradableList(text);
  (void)apt::parseInstalledList(text);
  (void)apt::parseCandidateVersion(text);
  forEachLine(text, [](std::string_view line) { (void)apt::parseAPTConfigLine(line); });
  return 0;
}
