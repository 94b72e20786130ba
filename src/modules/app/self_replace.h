// Replacing the agent's executable file: the new content is written beside
// it as D/.N.new, the old file is moved to D/.N.old, the new one takes its
// place and the old one is removed; when the last move fails the old file
// is moved back. The running process keeps its old code until restarted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvora::app {

// The path of the running executable as the system reports it.
[[nodiscard]] Result<std::string> runningExecutable();

// The file-system renames of a replacement, replaceable so tests can make
// one fail. Returns 0 or -1 with errno set, like rename(2).
using RenameFn = std::function<int(const char* from, const char* to)>;
int systemRename(const char* from, const char* to);

// D/.N.new and D/.N.old for a target D/N.
std::string newPathFor(const std::string& target);
std::string oldPathFor(const std::string& target);

// The new content on its way to D/.N.new, written as it arrives, counted
// against a bound, its first bytes kept for the format check. Removed again
// unless installed.
//
// Not synchronised: one writer per replacement.
class NewExecutable {
 public:
  // Creates (or truncates) D/.N.new with permission bits 0755. Refuses to
  // write through a symbolic link.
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
