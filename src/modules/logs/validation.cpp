/*
 * Decides whether a watched file's path and labels are acceptable and returns the first broken
 * rule, or nothing when all hold. The path goes first: cheap text checks, then the allowed
 * directories, and only then the file system to resolve links. Labels follow, counted as a whole
 * before each key and then its value is checked. A filled result means refusal, so callers test
 * for the presence of an error.
 */
#include "modules/logs/validation.h"

#include <errno.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "core/fs.h"
#include "core/strings.h"

namespace halvora::logs {
namespace {

ValidationError pathError(std::string message) { return {"path", std::move(message)}; }

std::string allowedList() {
  std::string out = "[";
  for (size_t i = 0; i < AllowedLogDirectories.size(); ++i) {
    if (i > 0) out += ' ';
    out += AllowedLogDirectories[i];
  }
  return out + "]";
}

bool inAllowedDirectory(std::string_view path) {
  for (auto pattern : AllowedLogDirectories) {
    if (matchesPattern(path, pattern)) return true;
  }
  return false;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Invalid ValidateWatchedFile(const WatchedFile& file) {
  if (auto e = validateFilePath(file.Path)) return e;
  return ValidateLabels(file.Labels);
}

Invalid validateFilePath(const std::string& path) {
  // Before any check that quotes the path: a huge one is not echoed.
  if (path.size() > kMaxPathBytes) {
    return pathError("path too long: " + std::to_string(path.size()) + " bytes (maximum: " +
                     std::to_string(kMaxPathBytes) + ")");
  }
  if (path.empty() || path[0] != '/') return pathError("path must be absolute, got: " + path);
  // Needed before the directory check, since a plain prefix comparison would accept
  // "/var/log/../../etc/x". It looks for the two characters anywhere, so a name such as "app..log"
  // is refused too.
  if (path.find("..") != std::string::npos) return pathError("path cannot contain '..': " + path);
  if (!inAllowedDirectory(path)) {
    return pathError("path not in allowed directories: " + path + " (allowed: " + allowedList() + ")");
  }
  return validateSymlink(path);
}

bool matchesPattern(std::string_view path, std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) {
    // The character after the prefix must be a slash: "/var/log/a.log" lies in "/var/log",
    // "/var/logs/a.log" does not. The size comparison keeps that index in range.
    return path == pattern || (path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/');
  }
  // Named locals because the split elements are views into them.
  const std::string cleanedPath = cleanPath(path), cleanedPattern = cleanPath(pattern);
  std::vector<std::string_view> p = split(cleanedPath, '/'), q = split(cleanedPattern, '/');
  if (p.size() < q.size()) return false;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != "*" && q[i] != p[i]) return false;
  }
  return true;
}

Invalid validateSymlink(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    if (err == ENOENT) return std::nullopt;
    return pathError("failed to resolve symlinks for " + path + ": " + halvora::pathError("lstat", path, err).message());
  }
  const std::string target = resolved.get();
  // An unchanged path was already matched by validateFilePath. A link from "/var/log/a.log" to
  // "/opt/app/logs/a.log" passes; one to "/srv/a.log" is refused.
  if (target == path || inAllowedDirectory(target)) return std::nullopt;
  return pathError("symlink " + path + " points to " + target + " which is outside allowed directories");
}

Invalid ValidateLabels(const Labels& labels) {
  if (labels.size() > kMaxLabels) {
    return ValidationError{"labels", "too many labels: " + std::to_string(labels.size()) + " (maximum: " +
                                         std::to_string(kMaxLabels) + ")"};
  }
  // The map is sorted, so with several bad labels the one with the smallest key is reported.
  for (const auto& [key, value] : labels) {
    if (auto e = validateLabelKey(key)) return e;
    if (auto e = validateLabelValue(key, value)) return e;
  }
  return std::nullopt;
}

Invalid validateLabelKey(const std::string& key) {
  auto fail = [](std::string m) { return ValidationError{"label_key", std::move(m)}; };
  if (key.empty()) return fail("label key cannot be empty");
  if (key.size() > kMaxLabelKeyBytes) {
    return fail("label key too long: " + std::to_string(key.size()) + " bytes (maximum: " +
                std::to_string(kMaxLabelKeyBytes) + ")");
  }
  for (auto forbidden : ForbiddenLabelKeys) {
    if (equalFold(key, forbidden)) return fail("forbidden label key '" + key + "' (creates high cardinality in Loki)");
  }
  // Relies on the empty check above. "_2xx" passes, "2xx" does not.
  if (!isAsciiLetter(key[0]) && key[0] != '_') return fail("label key '" + key + "' must start with a letter or underscore");
  for (char c : key) {
    if (!isAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '_') {
      return fail("label key '" + key + "' can only contain letters, numbers, and underscores");
    }
  }
  return std::nullopt;
}

Invalid validateLabelValue(const std::string& key, const std::string& value) {
  auto fail = [&key](std::string m) { return ValidationError{"label_value[" + key + "]", std::move(m)}; };
  if (value.size() > kMaxLabelValueBytes) {
    return fail("value too long: " + std::to_string(value.size()) + " characters (maximum: " +
                std::to_string(kMaxLabelValueBytes) + ")");
  }
  // The explicit length 4 is required: without it the view would end before the null character and
  // nulls would not be searched for.
  if (value.find_first_of(std::string_view("\n\r\t\0", 4)) != std::string::npos) {
    return fail("value contains control characters (newlines, tabs, nulls, etc.)");
  }
  return std::nullopt;
}

}  // namespace halvora::logs
