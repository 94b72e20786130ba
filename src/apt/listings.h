// Parsers for the package tools' listings. Pure functions over the captured
// text; lines of an unexpected shape are skipped, never fatal.
//
// Thread-safe: the patterns are compiled once and shared read-only.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "apt/package.h"

namespace halvora::apt {

// Rows of `dpkg-query -W` with the six tab-separated columns name,
// architecture, status, version, installed size and summary.
std::vector<Package> parseDpkgQueryOutput(std::string_view output);

// `apt list --upgradable`: "name/archives version arch [upgradable from: v]".
std::vector<Package> parseUpgradableList(std::string_view output);

// `apt list --installed`: "name/archives version arch [tag,tag,...]".
std::vector<Package> parseInstalledList(std::string_view output);

// Holds the installed-line pattern, compiled on first use and kept for the
// life of the process; concurrent first uses compile it once.
class RegexHolder {
 public:
  const RE2& listRegex();

 private:
  std::once_flag once_;
  std::unique_ptr<RE2> listRegex_;
};

}  // namespace halvora::apt
