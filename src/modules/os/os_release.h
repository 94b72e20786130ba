// The key/value lines of /etc/os-release.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace halvora::os {

using ReleaseTable = std::map<std::string, std::string>;

// Parses os-release text: each whole line must match
// ^(?P<key>[^=]*)="?(?P<value>[^"]*)"?$ ; other lines are skipped, nothing is
// trimmed, and a repeated key replaces the earlier value. A line of 64 KiB or
// more ends the reading.
ReleaseTable parseRelease(std::string_view text);

// Real files hold a few hundred bytes; a larger one is not read.
inline constexpr size_t kMaxReleaseBytes = 1024 * 1024;

// The table of the file at path; empty when it cannot be read or is larger
// than kMaxReleaseBytes.
ReleaseTable LoadRelease(const std::string& path);

}  // namespace halvora::os
