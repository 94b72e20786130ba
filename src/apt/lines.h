// Line splitting shared by every listing and source-file reader.
#pragma once

#include <string_view>
#include <vector>

namespace halvora::apt {

// Lines are cut at "\n" with a "\r" before it dropped; a last line without a
// terminator counts. A line of 64 KiB or more ends the reading: the lines
// before it are returned, it and everything after are not.
constexpr size_t kMaxLineBytes = 64 * 1024;
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace halvora::apt
