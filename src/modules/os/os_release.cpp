/*
 * Turns os-release text into a key/value map by matching each line against one pattern, which is
 * compiled on first use and then shared.
 */
#include "modules/os/os_release.h"

#include <re2/re2.h>

#include "core/fs.h"
#include "core/lines.h"

namespace halvora::os {
namespace {

const RE2& releaseLine() {
  static const RE2 re(R"re(^(?P<key>[^=]*)="?(?P<value>[^"]*)"?$)re");
  return re;
}

}  // namespace

ReleaseTable parseRelease(std::string_view text) {
  ReleaseTable table;
  const RE2& re = releaseLine();
  forEachLine(text, [&](std::string_view line) {
    std::string key, value;
    // NAME="Debian" stores Debian under NAME; a line without "=" or with a quote inside the value
    // does not match.
    if (RE2::FullMatch(re2::StringPiece(line.data(), line.size()), re, &key, &value)) {
      table[key] = value;
    }
  });
  return table;
}

ReleaseTable LoadRelease(const std::string& path) {
  auto text = readFile(path, kMaxReleaseBytes);
  if (!text) return {};
  return parseRelease(*text);
}

}  // namespace halvora::os
