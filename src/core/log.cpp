#include "core/log.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "core/timefmt.h"
#include "core/value.h"

namespace halvora {
namespace {

void writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = formatLogStamp(TimePoint::nowUtc());
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

void consoleWrite(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void consoleLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  writeAll(STDOUT_FILENO, line);
}

void stderrWrite(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace halvora
