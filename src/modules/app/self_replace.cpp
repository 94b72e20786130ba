#include "modules/app/self_replace.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/fs.h"
#include "modules/app/elf_check.h"

namespace halvora::app {

namespace {

std::string renameError(const std::string& from, const std::string& to, int err) {
  return fmt::format("rename {} {}: {}", from, to, errnoText(err));
}

}  // namespace

Result<std::string> executableAtStart(std::string_view argv0) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  if (!exe.empty() && exe.front() == '/' && !exe.ends_with(" (deleted)")) return exe;
  const int err = n < 0 ? errno : ENOENT;
  // Without /proc, or replaced between exec and now: the name we were
  // started by, when it names a file rather than a PATH search.
  const std::string name(argv0);
  if (name.find('/') != std::string::npos) {
    if (char* real = ::realpath(name.c_str(), nullptr)) {
      std::string path(real);
      std::free(real);
      return path;
    }
    return fail(pathError("resolve", name, errno));
  }
  return fail(pathError("readlink", "/proc/self/exe", err));
}

ReplacementLock::~ReplacementLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ReplacementLock> ReplacementLock::acquire(const std::string& target, std::chrono::milliseconds wait) {
  const std::string dir = dirName(target);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", dir, errno));
  ReplacementLock lock(fd);
  // Polled rather than blocking: a replacement holds the lock for its whole
  // download, and a caller must not wait that long without a bound.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(pathError("lock", dir, errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("another replacement of {} is in progress", target));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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

Result<bool> checkNewPath(const std::string& target) {
  const std::string path = newPathFor(target);
  // Looked at without opening: opening a FIFO for writing waits for a
  // reader, and opening a device can act on it.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(pathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("refusing to write {}: not a regular file", path));
  return true;
}

Result<NewExecutable> NewExecutable::create(const std::string& target, uint64_t maxBytes) {
  std::string path = newPathFor(target);
  auto existing = checkNewPath(target);
  if (!existing) return fail(existing.error());
  // A leftover of an earlier run; under the lock no one else writes it.
  if (*existing && ::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(pathError("remove", path, errno));
  // Only a new file: whatever appears under the name meanwhile is refused
  // (EEXIST), never followed, and never waited on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0755);
  if (fd < 0) return fail(pathError("open", path, errno));
  // The umask may have taken bits off the mode given to open.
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
