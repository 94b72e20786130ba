/*
 * Combines the configured section with what the module supplies itself: the built-in exclusions
 * and the per-user state file location.
 */
#include "modules/filewatch/config.h"

#include "modules/filewatch/baseline_store.h"

namespace halvora::filewatch {

const std::vector<std::string>& builtInExcludePatterns() {
  static const std::vector<std::string> patterns{"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"};
  return patterns;
}

std::string stateFileFor(const std::string& configured, const Environment& environment) {
  // For root, getDefaultStateFile returns the same default path again, so only other users are
  // redirected.
  if (configured.empty() || configured == kDefaultFileWatchStateFile) return getDefaultStateFile(environment);
  return configured;
}

std::vector<std::string> effectiveExcludePatterns(const Config& section) {
  // A copy, because the built-in list is shared by all callers.
  std::vector<std::string> patterns = builtInExcludePatterns();
  patterns.insert(patterns.end(), section.ExcludePatterns.begin(), section.ExcludePatterns.end());
  return patterns;
}

}  // namespace halvora::filewatch
