// Reader of APT source lists in the one-line format ("deb URI suite
// components"). Files in other formats are not read.
//
// Thread-safe: the line pattern is compiled once and shared read-only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apt/package.h"
#include "core/error.h"

namespace halvora::apt {

// One line, matched whole; nullopt when it is not a source line. Fields are
// separated by exactly one blank; "# " directly before the type marks a
// disabled line.
std::optional<Repository> parseAPTConfigLine(std::string_view line);

// A source list larger than this is refused as unreadable.
inline constexpr size_t kMaxSourcesFileBytes = 16 * 1024 * 1024;

// Every source line of a file, in file order, with ConfigFile set to the path.
// Error: "Reading <path>: <reason>".
[[nodiscard]] Result<std::vector<Repository>> parseAPTConfigFile(const std::string& configPath);

// <folder>/sources.list, then every <folder>/sources.list.d/*.list in name
// order. Errors: "Reading <dir> folder: <reason>" when sources.list.d cannot
// be listed, "Parsing <file>: <reason>" for the first file that fails.
[[nodiscard]] Result<std::vector<Repository>> ParseAPTConfigFolder(const std::string& folderPath);

}  // namespace halvora::apt
