/*
 * Uses a lock on the PID file, not its mere existence, to keep a second instance out, so a file
 * left by a dead process is simply reused. The lock lives as long as the descriptor in PidFile.
 */
#include "agent/service/pid_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace halvora {

Result<PidFile> PidFile::Acquire(const std::string& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A symbolic link at the path makes the first open report EEXIST, and O_NOFOLLOW then refuses
    // it here.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", path, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      return fail(pathError("lock", path, e));
    }
    struct stat locked {}, named {};
    if (::fstat(fd, &locked) != 0 || ::stat(path.c_str(), &named) != 0 || locked.st_dev != named.st_dev ||
        locked.st_ino != named.st_ino) {
      // Removed or replaced between open and lock: the lock guards nothing.
      ::close(fd);
      continue;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    // Emptied only once the lock is held, so a process that loses the race leaves the holder's id
    // intact.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      int e = errno;
      ::close(fd);
      return fail(pathError("write", path, e));
    }
    return PidFile(path, fd);
  }
  return fail("open " + path + ": replaced repeatedly while locking");
}

// Unlinks while still holding the lock; the destructor only closes and leaves the file in place.
void PidFile::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

PidFile::~PidFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace halvora
