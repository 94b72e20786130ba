// What the package tools print (dpkg-query rows, the apt lists, the policy
// output), the lines of the source lists and deb822 .sources files.
#include "apt/deb822_sources.h"
#include "apt/listings.h"
#include "apt/package_tools.h"
#include "apt/sources.h"
#include "core/lines.h"
#include "fuzz/fuzz_target.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(package_listings) {
  fuzz::silenceOutput();
  const auto text = fuzz::asText(data, size);
  (void)apt::parseDpkgQueryOutput(text);
  (void)apt::parseUpgradableList(text);
  (void)apt::parseInstalledList(text);
  (void)apt::parseCandidateVersion(text);
  forEachLine(text, [](std::string_view line) { (void)apt::parseAPTConfigLine(line); });
  (void)apt::parseDeb822Sources(text, "fuzz.sources");
  return 0;
}
