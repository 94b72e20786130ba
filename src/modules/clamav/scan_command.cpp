/*
 * Turns exclusions and paths into clamscan's arguments, wraps them for bash when the scan is
 * throttled, and checks sizes before a start. checkScanPaths bounds the incoming paths alone,
 * while checkArgumentSpace measures a finished vector together with the environment, so it belongs
 * after the vector is built. Nothing here starts a program.
 */
#include "modules/clamav/scan_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fs.h"

namespace halvora::clamav {

std::string escapeRegex(std::string_view text) {
  static constexpr std::string_view kMeta = R"(\.+*?()|[]{}^$)";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, "/srv/a.b" becomes "/srv/a\.b", so the dot matches only a dot.
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> exclusionPattern(std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean == ".") return std::nullopt;
  std::string pattern = "^";
  pattern += escapeRegex(clean);
  // Ends the match at a path component: "^/dev(/|$)" matches /dev and /dev/sda but not /devel.
  pattern += "(/|$)";
  return pattern;
}

std::vector<std::string> scanArguments(const std::vector<std::string>& excludes,
                                       const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"--no-summary", "--infected", "--recursive", "--max-filesize=50M"};
  for (const auto& e : excludes) {
    auto pattern = exclusionPattern(e);
    if (!pattern) continue;
    // The scanner tests files against --exclude and directories against --exclude-dir, so both are
    // needed to skip a tree without walking it.
    args.push_back("--exclude=" + *pattern);
    args.push_back("--exclude-dir=" + *pattern);
  }
  for (const auto& p : paths) {
    // A path that reads as an option would change what the scanner does
    // (remove or move files); "./" keeps it naming the same file.
    args.push_back(p.starts_with("-") ? "./" + p : p);
  }
  return args;
}

Status checkScanPaths(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxScanPaths) {
    return fail(fmt::format("too many scan paths: {} (at most {})", paths.size(), kMaxScanPaths));
  }
  size_t total = 0;
  for (const auto& p : paths) {
    if (p.size() > kMaxScanPathBytes) return fail(fmt::format("scan path longer than {} bytes", kMaxScanPathBytes));
    if (p.find('\0') != std::string::npos) return fail("scan path contains a NUL byte");
    total += p.size();
  }
  // 1024 paths of 1024 bytes are exactly 1 MiB and pass; one byte more in total is refused.
  if (total > kMaxScanPathsTotalBytes) {
    return fail(fmt::format("scan paths take {} bytes together (at most {})", total, kMaxScanPathsTotalBytes));
  }
  return {};
}

std::vector<std::string> throttledShellArguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 3);
  out.emplace_back("-c");
  out.emplace_back(kThrottledScanScript);
  // bash takes the first word after the script as $0. Without this one, "--no-summary" would land
  // there and be lost from "$@".
  out.emplace_back("clamscan");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Status checkArgumentSpace(const std::string& program, const std::vector<std::string>& args) {
  // The kernel's bounds (MAX_ARG_STRLEN, and _STK_LIM / 4 * 3 over the
  // stack-derived limit).
  constexpr size_t kMaxOneArgument = 128 * 1024;
  constexpr size_t kKernelCap = 6 * 1024 * 1024;
  // What the shell adds to the environment it passes on, and the program's
  // file name the kernel copies too.
  constexpr size_t kSlack = 4096;
  // Each string costs its bytes, a closing NUL and a pointer: "ab" counts as 2 + 1 + 8 = 11 bytes
  // on a 64-bit system.
  size_t need = kSlack + program.size() + 1 + sizeof(char*);
  for (const auto& a : args) {
    // The NUL counts too, so the longest argument accepted is 131071 bytes.
    if (a.size() + 1 > kMaxOneArgument) {
      return fail(fmt::format("scan argument of {} bytes is longer than the {} bytes the system takes for one "
                              "argument; the scan was not started",
                              a.size(), kMaxOneArgument - 1));
    }
    need += a.size() + 1 + sizeof(char*);
  }
  for (char** e = environ; *e != nullptr; ++e) need += std::strlen(*e) + 1 + sizeof(char*);
  const long argMax = ::sysconf(_SC_ARG_MAX);
  // sysconf gives -1 when it has no definite limit; the much smaller 128 KiB then serves as the
  // bound.
  const size_t limit = argMax > 0 ? std::min(static_cast<size_t>(argMax), kKernelCap) : kMaxOneArgument;
  if (need > limit) {
    return fail(fmt::format("scan arguments and environment take {} bytes, more than the {} bytes the system "
                            "takes for starting a program; the scan was not started",
                            need, limit));
  }
  return {};
}

}  // namespace halvora::clamav
