/*
 * Decides by plain text comparison whether a path is excluded, with the first matching pattern
 * ending the search.
 */
#include "modules/filewatch/exclude.h"

namespace halvora::filewatch {

std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps one character, so "///" arrives here as "/".
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view path, std::string_view name) {
  for (const std::string& p : patterns) {
    std::string_view pattern(p);
    // Also matches longer names: "/etc/shadow" excludes "/etc/shadow-". An empty pattern matches
    // every path.
    if (path.find(pattern) != std::string_view::npos) return true;
    if (name == pattern) return true;
    // "*.tmp" matches "/a/b.tmp" because the path ends with ".tmp".
    if (!pattern.empty() && pattern.front() == '*' && path.ends_with(pattern.substr(1))) return true;
  }
  return false;
}

}  // namespace halvora::filewatch
