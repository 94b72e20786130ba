// The locked PID file of service mode.
#pragma once

#include <string>

#include "core/error.h"

namespace halvora {

class PidFile {
 public:
  // Creates (mode 0644) or opens the file, takes an exclusive non-blocking
  // lock, makes sure the path still names the locked file (starting over if
  // it was replaced meanwhile), and writes the process id and a line break.
  [[nodiscard]] static Result<PidFile> Acquire(const std::string& path);
  PidFile(PidFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile();
  // Closes and removes the file.
  void Release();

 private:
  PidFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace halvora
