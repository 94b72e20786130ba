// Checks of watched files that the server names: the path must lie in one of
// a few log directories (also once symbolic links are resolved) and the
// labels must be few, well formed, short and of low cardinality. Files from
// the agent's own configuration are not checked.
//
// Plain functions without state; the only outside access is the resolution
// of symbolic links.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dto/logs.h"

namespace halvora::logs {

struct ValidationError {
  std::string Field;    // "path", "labels", "label_key" or "label_value[<key>]"
  std::string Message;

  std::string text() const { return Field + ": " + Message; }
};

using Labels = std::map<std::string, std::string>;
using Invalid = std::optional<ValidationError>;

inline constexpr std::array<std::string_view, 5> AllowedLogDirectories = {
    "/var/log", "/opt/*/logs", "/home/*/logs", "/tmp/logs", "/var/opt/*/logs"};
inline constexpr std::array<std::string_view, 7> ForbiddenLabelKeys = {
    "timestamp", "request_id", "session_id", "user_id", "ip_address", "trace_id", "uuid"};
inline constexpr size_t kMaxLabels = 10;
inline constexpr size_t kMaxLabelValueBytes = 100;
// Bounds on what the server can make the agent hold, log and send with every
// entry; checked before anything quotes the text.
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxLabelKeyBytes = 128;

// The first failure among the path and label checks; the enabled flag is
// not looked at.
Invalid ValidateWatchedFile(const WatchedFile& file);

Invalid validateFilePath(const std::string& path);
// True when the path lies in the directory the pattern names; "*" stands for
// exactly one whole path element.
bool matchesPattern(std::string_view path, std::string_view pattern);
// The resolved path must be the path itself or lie in an allowed directory;
// a path that does not exist (yet) passes.
Invalid validateSymlink(const std::string& path);

Invalid ValidateLabels(const Labels& labels);
Invalid validateLabelKey(const std::string& key);
Invalid validateLabelValue(const std::string& key, const std::string& value);

}  // namespace halvora::logs
