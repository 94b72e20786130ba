// The scanner's argument vector and the throttled shell line that runs it
// on a host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::clamav {

inline const std::vector<std::string>& defaultExcludePaths() {
  static const std::vector<std::string> kDefault = {"/proc", "/sys", "/dev", "/tmp"};
  return kDefault;
}

// Backslash before every regular-expression metacharacter.
std::string escapeRegex(std::string_view text);

// The scanner's expression for one excluded tree: the lexically cleaned path,
// escaped, as "^PATH(/|$)". Nothing for a path that cleans to ".".
std::optional<std::string> exclusionPattern(std::string_view path);

// "--no-summary", "--infected", "--recursive", "--max-filesize=50M", an
// --exclude / --exclude-dir pair per exclusion, then the paths.
std::vector<std::string> scanArguments(const std::vector<std::string>& excludes,
                                       const std::vector<std::string>& paths);

// The text as one single-quoted shell word.
std::string shellQuote(std::string_view text);

// A bash line that starts clamscan with the arguments, holds it to a fifth
// of a processor with cpulimit and exits with the scanner's status.
std::string throttledShellLine(const std::vector<std::string>& args);

}  // namespace halvora::clamav
