// Replacing the agent's executable file: the new content is written beside
// it as D/.N.new, the old file is moved to D/.N.old, the new one takes its
// place and the old one is removed; when the last move fails the old file
// is moved back. The running process keeps its old code until restarted.
// Replacements of one file take turns through a lock on its directory, so
// two processes never write D/.N.new at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvora::app {

// The path of the agent's executable, to be asked once at start: the file
// the process was started from (/proc/self/exe), or argv0 made absolute
// when the system cannot tell. After a replacement /proc/self/exe names the
// removed backup ("D/.N.old (deleted)"), so asking later gives a wrong path.
[[nodiscard]] Result<std::string> executableAtStart(std::string_view argv0);

// An exclusive lock on the directory of a target, held from before the
// download to after the install; released when destroyed (or when the
// process ends). Across processes and across open descriptions in one
// process, like flock(2).
class ReplacementLock {
 public:
  // Waits up to wait for a replacement in progress to finish, then fails
  // with "another replacement of T is in progress".
  [[nodiscard]] static Result<ReplacementLock> acquire(const std::string& target, std::chrono::milliseconds wait);
  ReplacementLock(ReplacementLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReplacementLock& operator=(ReplacementLock&&) = delete;
  ~ReplacementLock();

 private:
  explicit ReplacementLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The file-system renames of a replacement, replaceable so tests can make
// one fail. Returns 0 or -1 with errno set, like rename(2).
using RenameFn = std::function<int(const char* from, const char* to)>;
int systemRename(const char* from, const char* to);

// D/.N.new and D/.N.old for a target D/N.
std::string newPathFor(const std::string& target);
std::string oldPathFor(const std::string& target);

// Whether D/.N.new holds a regular file (a leftover); fails with "refusing
// to write D/.N.new: not a regular file" for anything else there, which is
// looked at without being opened or followed.
[[nodiscard]] Result<bool> checkNewPath(const std::string& target);

// The new content on its way to D/.N.new, written as it arrives, counted
// against a bound, its first bytes kept for the format check. Removed again
// unless installed.
//
// Not synchronised: one writer per replacement.
class NewExecutable {
 public:
  // Creates D/.N.new anew with permission bits 0755. A regular file left
  // there by an earlier run is removed first; anything else there (a FIFO,
  // a link, a directory, a device) is refused without being opened and
  // left as it is. REQUIRES: the target's ReplacementLock is held.
  [[nodiscard]] static Result<NewExecutable> create(const std::string& target, uint64_t maxBytes);
  NewExecutable(NewExecutable&& o) noexcept;
  NewExecutable& operator=(NewExecutable&&) = delete;
  ~NewExecutable();

  // More content; beyond the bound "executable larger than N bytes".
  [[nodiscard]] Status write(std::string_view piece);
  const std::string& head() const { return head_; }
  uint64_t bytes() const { return bytes_; }

  // Syncs and closes the file, then puts it in place of the target with a
  // backup and roll-back. Failures carry their file-system text.
  [[nodiscard]] Status install(const RenameFn& rename = systemRename);

 private:
  NewExecutable(std::string target, std::string path, int fd, uint64_t maxBytes);
  void discard();

  std::string target_;
  std::string path_;
  int fd_ = -1;
  uint64_t maxBytes_ = 0;
  uint64_t bytes_ = 0;
  std::string head_;
  bool done_ = false;  // installed, or left behind on purpose
};

}  // namespace halvora::app
