/*
 * Finds a file's owner by scanning the package lists one after another for an exact line.
 * packageOwning collects and sorts the list names, namesOf gives the spellings to look for, and
 * listHolds streams each list until one matches. The open directory handle serves both the listing
 * and the opening of the lists, so it has to live until the scan ends. An error in any list
 * reached before a match ends the search, since that list might have named the owner.
 */
#include "modules/app/package_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "core/fs.h"

namespace halvora::app {
namespace {

constexpr std::string_view kListSuffix = ".list";

// The path and, on merged-/usr systems, the other name of the same file.
std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names{path};
  // The third prefix has no closing slash, so it also covers directories such as /usr/lib64. The
  // prefixes exclude one another, so names holds two entries at most; "/usr/bin/ls" adds
  // "/bin/ls".
  for (std::string_view dir : {"/usr/bin/", "/usr/sbin/", "/usr/lib"}) {
    if (path.starts_with(dir)) names.push_back(path.substr(4));
  }
  return names;
}

// Whether the list file holds one of names as a whole line. Read in pieces:
// memory stays at one buffer and one path, whatever the file's size.
Result<bool> listHolds(int dirFd, const std::string& listPath, const std::string& file,
                       const std::vector<std::string>& names, uint64_t maxBytes) {
  // Only regular files are opened: no device or FIFO is touched.
  struct stat st{};
  if (::fstatat(dirFd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(pathError("stat", listPath, errno));
  if (!S_ISREG(st.st_mode)) return false;
  const int fd = ::openat(dirFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", listPath, errno));
  FdCloser closer{fd};
  // Checked again on the descriptor, because the name may have come to mean another file between
  // fstatat and openat.
  if (::fstat(fd, &st) != 0) return fail(pathError("stat", listPath, errno));
  if (!S_ISREG(st.st_mode)) return false;

  std::array<char, 64 * 1024> buf;
  // Carries an unfinished line from one read to the next: "/usr/b" at the end of a buffer and
  // "in/ls" at the start of the next are compared as "/usr/bin/ls".
  std::string line;
  bool overlong = false;  // longer than any path: cannot match
  uint64_t total = 0;
  auto lineEnds = [&] {
    const bool hit = !overlong && std::find(names.begin(), names.end(), line) != names.end();
    line.clear();
    overlong = false;
    return hit;
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", listPath, errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The bound is on bytes read, not on the file's size, so a match found earlier still counts in
    // a larger file.
    if (total > maxBytes) return fail(fmt::format("read {}: file larger than {} bytes", listPath, maxBytes));
    std::string_view rest(buf.data(), static_cast<size_t>(n));
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      if (!overlong && line.size() + piece.size() <= PATH_MAX) {
        line.append(piece);
      } else {
        // The rest of this line is skipped up to its newline, where lineEnds reports no match and
        // clears the flag.
        overlong = true;
        line.clear();
      }
      if (nl == std::string_view::npos) break;
      if (lineEnds()) return true;
      rest.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a newline and is still to be compared.
  return lineEnds();
}

}  // namespace

Result<std::optional<std::string>> packageOwning(const std::string& adminDir, const std::string& path,
                                                 const PackageOwnerLimits& limits) {
  const std::string infoDir = joinPath(adminDir, "info");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(infoDir.c_str()), &::closedir);
  if (!dir) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(pathError("open", infoDir, errno));
  }
  std::vector<std::string> lists;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name = e->d_name;
    // A file called just ".list" is skipped too, as it would give an empty package name.
    if (name.size() <= kListSuffix.size() || !name.ends_with(kListSuffix)) continue;
    if (lists.size() == limits.maxLists) {
      return fail(fmt::format("read {}: more than {} package file lists", infoDir, limits.maxLists));
    }
    lists.emplace_back(name);
  }
  if (errno != 0) return fail(pathError("read", infoDir, errno));
  // The first owner by name when several list the file (a diverted path).
  std::sort(lists.begin(), lists.end());
  const std::vector<std::string> names = namesOf(path);
  for (const auto& file : lists) {
    auto holds = listHolds(::dirfd(dir.get()), joinPath(infoDir, file), file, names, limits.maxListBytes);
    if (!holds) return fail(holds.error());
    if (*holds) return std::optional<std::string>(file.substr(0, file.size() - kListSuffix.size()));
  }
  return std::optional<std::string>();
}

}  // namespace halvora::app
