// Reader of APT source files in the deb822 form (*.sources): stanzas of
// "Field: value" lines separated by blank lines, for example
//
//   Types: deb deb-src
//   URIs: http://deb.debian.org/debian
//   Suites: bookworm bookworm-updates
//   Components: main contrib
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "apt/package.h"
#include "core/error.h"

namespace halvora::apt {

// Types x URIs x Suites of one file multiply; more records than this is a
// file nobody writes by hand and is refused.
inline constexpr size_t kMaxDeb822Repositories = 10000;

// One Repository per type ("deb" or "deb-src"; other types are skipped) x
// URI x suite of every stanza, in the order written, with the stanza's
// components joined by one blank and ConfigFile set to configPath. A stanza
// with "Enabled: no" gives records with Enabled false, like a commented-out
// one-line entry. Stanzas without types, URIs or suites, and lines that are
// no field, are skipped. Options and Comment stay empty.
// Error: "more than 10000 repositories" (kMaxDeb822Repositories).
[[nodiscard]] Result<std::vector<Repository>> parseDeb822Sources(std::string_view content,
                                                                 const std::string& configPath);

}  // namespace halvora::apt
