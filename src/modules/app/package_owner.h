// Which installed Debian package lists a file, read from the package
// database's file lists (ADMIN/info/*.list, one path a line) rather than
// through dpkg-query -S: that takes its argument as a pattern (a path with
// "*", "?" or "[" would match other paths) and prints diversions in the
// same listing, while the match wanted here is one exact line. Neither form
// takes the database lock; a package being installed meanwhile may or may
// not be seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace halvora::app {

struct PackageOwnerLimits {
  // A file list longer than this is an error, not a partial answer.
  uint64_t maxListBytes = 256ull * 1024 * 1024;
  size_t maxLists = 100000;
};

// The package (named as its list file is, "name" or "name:arch") whose file
// list holds a line equal to path, or, for a path under /usr/bin, /usr/sbin
// or /usr/lib*, to the same path without "/usr" (where /bin and /usr/bin are
// one directory, a package may list either). Nothing when no list holds it
// or the database has no "info" directory. Errors: a list or the directory
// that cannot be read, or a bound exceeded; the caller cannot then tell.
[[nodiscard]] Result<std::optional<std::string>> packageOwning(const std::string& adminDir, const std::string& path,
                                                               const PackageOwnerLimits& limits = {});

}  // namespace halvora::app
