#include "modules/app/self_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "core/fs.h"
#include "modules/app/elf_check.h"

namespace halvora::app {

namespace {

std::string renameError(const std::string& from, const std::string& to, int err) {
  return fmt::format("rename {} {}: {}", from, to, errnoText(err));
}

}  // namespace

Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(pathError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

int systemRename(const char* from, const char* to) { return ::rename(from, to); }

namespace {

// D/.N<suffix>. Built by appending: g++ 12 at -O3 warns falsely on
// "literal" + std::string&&.
std::string hiddenSibling(const std::string& target, std::string_view suffix) {
  std::string name = ".";
  name += baseName(target);
  name += suffix;
  return joinPath(dirName(target), name);
}

}  // namespace

std::string newPathFor(const std::string& target) { return hiddenSibling(target, ".new"); }

std::string oldPathFor(const std::string& target) { return hiddenSibling(target, ".old"); }

NewExecutable::NewExecutable(std::string target, std::string path, int fd, uint64_t maxBytes)
    : target_(std::move(target)), path_(std::move(path)), fd_(fd), maxBytes_(maxBytes) {}

NewExecutable::NewExecutable(NewExecutable&& o) noexcept
    : target_(std::move(o.target_)),
      path_(std::move(o.path_)),
      fd_(o.fd_),
      maxBytes_(o.maxBytes_),
      bytes_(o.bytes_),
      head_(std::move(o.head_)),
      done_(o.done_) {
  o.fd_ = -1;
  o.done_ = true;
}

NewExecutable::~NewExecutable() { discard(); }

Result<NewExecutable> NewExecutable::create(const std::string& target, uint64_t maxBytes) {
  std::string path = newPathFor(target);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return fail(pathError("open", path, errno));
  // The mode of an existing file is not changed by open.
  if (::fchmod(fd, 0755) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail(pathError("chmod", path, err));
  }
  return NewExecutable(target, std::move(path), fd, maxBytes);
}

void NewExecutable::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!done_) ::unlink(path_.c_str());
  done_ = true;
}

Status NewExecutable::write(std::string_view piece) {
  if (fd_ < 0) return fail(fmt::format("write {}: file already closed", path_));
  if (piece.size() > maxBytes_ - bytes_) return fail(fmt::format("executable larger than {} bytes", maxBytes_));
  if (head_.size() < kElfHeaderBytes) head_.append(piece.substr(0, kElfHeaderBytes - head_.size()));
  if (!writeAll(fd_, piece)) return fail(pathError("write", path_, errno));
  bytes_ += piece.size();
  return {};
}

Status NewExecutable::install(const RenameFn& rename) {
  if (fd_ < 0) return fail(fmt::format("write {}: file already closed", path_));
  const bool synced = ::fsync(fd_) == 0;
  const int syncErr = errno;
  const bool closed = ::close(fd_) == 0;
  const int closeErr = errno;
  fd_ = -1;
  if (!synced) return fail(pathError("sync", path_, syncErr));
  if (!closed) return fail(pathError("close", path_, closeErr));

  // From here on, failures leave D/.N.new for inspection as before.
  done_ = true;
  const std::string old = oldPathFor(target_);
  ::unlink(old.c_str());
  if (rename(target_.c_str(), old.c_str()) != 0) return fail(renameError(target_, old, errno));
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    (void)rename(old.c_str(), target_.c_str());
    return fail(renameError(path_, target_, err));
  }
  ::unlink(old.c_str());
  return {};
}

}  // namespace halvora::app
