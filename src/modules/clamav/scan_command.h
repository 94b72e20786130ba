// The scanner's argument vector, the throttled shell that runs it on a
// host, and the bounds that keep both startable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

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

// Scan paths are outside input (the server's "scan" command) and go to the
// scanner as program arguments. Linux bounds one argument to 128 KiB and all
// arguments and the environment together to a quarter of the stack limit
// (2 MiB with the usual 8 MiB stack), so 1024 paths of 4096 bytes (4 MiB)
// can never start: the paths together get 1 MiB, which leaves the other
// half for the exclusions and the environment.
inline constexpr size_t kMaxScanPaths = 1024;
inline constexpr size_t kMaxScanPathBytes = 4096;
inline constexpr size_t kMaxScanPathsTotalBytes = 1024 * 1024;

// Fails with a clear text when the paths break one of the bounds above or
// hold a NUL byte (which no argument can carry).
[[nodiscard]] Status checkScanPaths(const std::vector<std::string>& paths);

// The bash script that starts clamscan with the script's own positional
// arguments ("$@"), holds it to a fifth of a processor with cpulimit and
// exits with the scanner's status. The arguments never become script text,
// so none can change what the shell runs, and each stays one argument of
// its own instead of one script argument holding them all.
inline constexpr std::string_view kThrottledScanScript =
    R"((clamscan "$@" & pid=$!; cpulimit -p "$pid" -l 20; wait "$pid"; exit $?))";

// bash's arguments for the throttled scan: "-c", the script, "clamscan" (the
// script's $0, named in the shell's own messages), then the arguments.
std::vector<std::string> throttledShellArguments(const std::vector<std::string>& args);

// Whether a program started with these arguments and the process's
// environment fits what the system accepts (no argument over 128 KiB, all
// together within the limit of sysconf(_SC_ARG_MAX), capped at the kernel's
// 6 MiB). Checked before a scan starts, so a list that cannot start fails
// with a clear text and nothing runs.
[[nodiscard]] Status checkArgumentSpace(const std::string& program, const std::vector<std::string>& args);

}  // namespace halvora::clamav
