// Small helpers that build fixture trees with chosen modification times.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "core/timefmt.h"
#include "core/value.h"
#include "support/test_support.h"

namespace halvora {
inline void PrintTo(const TimePoint& t, std::ostream* os) { *os << formatRfc3339(t); }
}  // namespace halvora

namespace halvora::filewatch::testing {

// A time well before any fixture is built, so new entries are always later.
inline constexpr int64_t kOldSeconds = 1'600'000'000;

inline void makeDir(const std::string& path, mode_t mode = 0755) {
  if (::mkdir(path.c_str(), mode) != 0) throw std::runtime_error("mkdir " + path);
  ::chmod(path.c_str(), mode);
}

inline void makeFile(const std::string& path, const std::string& content = "x") {
  halvora::testing::writeFile(path, content);
}

inline void makeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

// Sets the modification time of the entry itself (links are not followed).
inline void setMtime(const std::string& path, int64_t seconds, long nanos = 0) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanos;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = nanos;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("utimensat " + path);
  }
}

inline TimePoint mtimeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return TimePoint::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

// Gives every entry of the tree (root included, links themselves) the same
// old modification time.
inline void ageTree(const std::string& root, int64_t seconds = kOldSeconds) {
  static int64_t s_seconds;
  s_seconds = seconds;
  auto fn = [](const char* p, const struct stat*, int, struct FTW*) -> int {
    setMtime(p, s_seconds);
    return 0;
  };
  if (::nftw(root.c_str(), fn, 32, FTW_PHYS | FTW_DEPTH) != 0) throw std::runtime_error("nftw " + root);
}

}  // namespace halvora::filewatch::testing
