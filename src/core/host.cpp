/*
 * Reads the host name from /proc and strips trailing newlines and NULs, falling back to uname()
 * when the file cannot be read or leaves nothing.
 */
#include "core/host.h"

#include <errno.h>
#include <sys/utsname.h>

#include "core/fs.h"

namespace halvora {

Result<std::string> systemHostname() {
  auto data = readFile("/proc/sys/kernel/hostname");
  if (data) {
    std::string name = *data;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
    if (!name.empty()) return name;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return fail("uname: " + errnoText(errno));
  return std::string(u.nodename);
}

}  // namespace halvora
