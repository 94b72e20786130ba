// Reader of APT source lists: the one-line format ("deb URI suite
// components") of sources.list and *.list files, and the deb822 form of
// *.sources files.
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

// The deb822 records of a *.sources file. Error: "Reading <path>: <reason>".
[[nodiscard]] Result<std::vector<Repository>> parseDeb822File(const std::string& configPath);

// True when <folder>/sources.list does not exist and <folder>/sources.list.d
// holds at least one *.sources file: a host whose sources are kept only in
// deb822 form.
bool isDeb822Only(const std::string& folderPath);

// <folder>/sources.list, then every <folder>/sources.list.d/*.list and
// *.sources in name order, the two forms interleaved as APT reads them. Each
// record comes from the reader of its file's form: one-line records keep
// their options and comment, deb822 records have none. A missing
// sources.list counts as empty when sources.list.d holds a *.sources file
// and fails the listing otherwise. Errors: "Reading <dir> folder: <reason>"
// when sources.list.d cannot be listed, "Parsing <file>: <reason>" for the
// first file that fails.
[[nodiscard]] Result<std::vector<Repository>> ParseAPTConfigFolder(const std::string& folderPath);

}  // namespace halvora::apt
