// File helpers with error texts in the form the agent reports them:
// "<op> <path>: <reason>", for example "open /x: no such file or directory".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/expected.h"

namespace halvora {

// strerror text with a lower-case first letter ("no such file or directory").
std::string errnoText(int err);
// "<op> <path>: <errnoText>"; of kind NotFound for ENOENT.
Error pathError(std::string_view op, std::string_view path, int err);

// The whole file. A missing file fails with an error of kind NotFound; a
// file longer than maxBytes fails with "read <path>: file larger than N
// bytes" without more than maxBytes being read; anything but a regular file
// (a device, FIFO or socket) fails with "read <path>: not a regular file"
// without being read or waited on.
[[nodiscard]] Result<std::string> readFile(const std::string& path, size_t maxBytes = SIZE_MAX);

// Writes every byte, going on after interruptions and short writes. False,
// with errno set, when a write fails.
bool writeAll(int fd, std::string_view data);
bool pathExists(const std::string& path);  // follows symbolic links

// Closes a file descriptor at the end of the scope (a negative one is none).
struct FdCloser {
  explicit FdCloser(int descriptor) : fd(descriptor) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser();
  int fd;
};

// Creates a directory and its missing parents with the given permission bits
// (subject to the umask). An existing directory is fine; an existing
// non-directory fails with "mkdir <path>: not a directory".
[[nodiscard]] Status mkdirAll(const std::string& path, mode_t mode = 0755);

// Writes a file so that a crash never leaves it half-written: the bytes go to
// "<path>.tmp" (created anew, mode as given), are synced, and the temporary
// file is renamed onto path; the directory is synced too. With keepMode, an
// existing file's permission bits are kept instead of mode. Writers of files
// in one directory take turns (a lock on the directory, across processes),
// so concurrent saves of a file each land whole.
struct AtomicWriteFailure {
  enum Stage { Write, Rename } stage;
  Error error;
};
[[nodiscard]] expected<void, AtomicWriteFailure> atomicWrite(const std::string& path, std::string_view data,
                                                    mode_t mode, bool keepMode = false);

// The directory part of a path ("." when it has none), as a clean path.
std::string dirName(std::string_view path);
// The last element of a path.
std::string baseName(std::string_view path);
// Joins and cleans paths: joinPath("/a/", "b//c") == "/a/b/c".
std::string joinPath(std::string_view a, std::string_view b);
// Lexical clean-up of a path: doubled and trailing separators, "." and "..".
std::string cleanPath(std::string_view path);

// The current working directory ("getwd: <reason>" on failure).
[[nodiscard]] Result<std::string> workingDirectory();

}  // namespace halvora
