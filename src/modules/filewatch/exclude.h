// Exclusion patterns of the filewatch scanner.
//
// A pattern excludes an entry when it occurs anywhere in the entry's full path,
// when it equals the path's last element, or when it starts with "*" and the
// path ends with the rest of it. No other wildcard exists; matching is
// case-sensitive. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvora::filewatch {

// The last element of a path: trailing separators dropped, "/" for a path of
// separators only, "." for the empty path.
std::string_view lastPathElement(std::string_view path);

// Whether one of the patterns excludes the entry at path whose last element is
// name. REQUIRES: name == lastPathElement(path); callers that already know the
// name pass it so nothing is computed per entry.
bool matchesAnyPattern(const std::vector<std::string>& patterns, std::string_view path, std::string_view name);

}  // namespace halvora::filewatch
