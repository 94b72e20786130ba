/*
 * Wraps POSIX file calls so that failures come back as values whose text names the operation and
 * the path. A failing step that still has to close or unlink something copies errno first, because
 * the clean-up can overwrite it before pathError turns it into text. atomicWrite locks the
 * directory, fills a temporary file through writeAll and renames it into place. cleanPath, on
 * which joinPath and dirName rest, works on the text alone, so symbolic links are not resolved.
 */
#include "core/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

namespace halvora {

std::string errnoText(int err) {
  char buf[256];
  // This is the GNU form of strerror_r, which returns the text's address and may leave buf unused,
  // so the text is read from s.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text(s);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err),
               err == ENOENT ? Error::Kind::NotFound : Error::Kind::Other);
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  // Non-blocking, so a FIFO planted under the name cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(pathError("stat", path, e));
  }
  // Devices, FIFOs and sockets never end or block; directories fail below.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": not a regular file");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(pathError("read", path, e));
    }
    if (n == 0) break;
    // data never grows beyond maxBytes, so the subtraction cannot wrap below zero. With maxBytes
    // 100000, a first read of 65536 bytes leaves room for 34464.
    if (static_cast<size_t>(n) > maxBytes - data.size()) {
      ::close(fd);
      return fail("read " + path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

FdCloser::~FdCloser() {
  if (fd >= 0) ::close(fd);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // A slash at position 0 means the parent is the root, which needs no creating. For "a/b/c" the
  // recursion makes "a", then "a/b", before the mkdir below.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(p.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Another thread or process may have created the directory since the first stat; that counts
    // as success.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", p, e));
  }
  return {};
}

bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

expected<void, AtomicWriteFailure> atomicWrite(const std::string& path, std::string_view data,
                                                    mode_t mode, bool keepMode) {
  auto writeFailure = [](Error e) {
    return unexpected(AtomicWriteFailure{AtomicWriteFailure::Write, std::move(e)});
  };
  const std::string tmp = path + ".tmp";
  const std::string dir = dirName(path);

  // Writers of the same file share one temporary name; the directory lock
  // keeps a second writer (another thread, or a command run beside the
  // service) from removing or renaming a temporary file still being written.
  // Closing the descriptor releases the lock, also when the process dies.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Named as the temporary file: that is what cannot be created.
  if (dfd < 0) return writeFailure(pathError("open", tmp, errno));
  while (::flock(dfd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(dfd);
    return writeFailure(pathError("lock", dir, e));
  }
  // A lambda, so that every early return inside it still reaches the one close of dfd below, which
  // ends the lock.
  auto result = [&]() -> expected<void, AtomicWriteFailure> {
    struct stat existing {};
    // When there is no old file to copy the bits from, the given mode applies even with keepMode.
    bool haveExisting = keepMode && ::stat(path.c_str(), &existing) == 0;

    // A stale temporary file (or anything planted under its name) goes first,
    // so the exclusive create below never writes through a link.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      return writeFailure(pathError("remove", tmp, errno));
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return writeFailure(pathError("open", tmp, errno));
    // fchmod is needed because the umask cuts the mode passed to open. The mask 07777 drops the
    // file-type bits: 0100640 becomes 0640.
    if (haveExisting && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return writeFailure(pathError("chmod", tmp, e));
    }
    if (!writeAll(fd, data)) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return writeFailure(pathError("write", tmp, e));
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return writeFailure(pathError("sync", tmp, e));
    }
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return writeFailure(pathError("close", tmp, e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      // Reported as its own stage, so a caller can tell a failed replacement from a failed write;
      // path still has its former content.
      return unexpected(AtomicWriteFailure{
          AtomicWriteFailure::Rename, Error("rename " + tmp + " " + path + ": " + errnoText(e))});
    }
    // Make the rename itself durable.
    ::fsync(dfd);
    return {};
  }();
  ::close(dfd);
  return result;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // ".." removes the element before it, unless that is itself a kept "..". At the root it
      // vanishes, so "/../a" gives "/a"; in a relative path it stays, so "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the substring so that "/a" gives "/" and not an empty path, which cleanPath
  // would turn into ".". A trailing slash counts as the separator: "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> workingDirectory() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return fail("getwd: " + errnoText(errno));
  return std::string(buf);
}

}  // namespace halvora
