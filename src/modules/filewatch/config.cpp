#include "modules/filewatch/config.h"

#include <utility>

#include "modules/filewatch/state_manager.h"

namespace halvora::filewatch {

const std::vector<std::string>& builtInExcludePatterns() {
  static const std::vector<std::string> patterns{"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"};
  return patterns;
}

Config DefaultConfig() {
  Config c;
  c.Enabled = true;
  c.Paths = {"/etc"};
  c.StateFile = getDefaultStateFile();
  c.ScanInterval = "@every 1h";
  return c;
}

std::string stateFileFor(const std::string& configured) {
  if (configured.empty() || configured == kDefaultFileWatchStateFile) return getDefaultStateFile();
  return configured;
}

Config effectiveConfig(Config section) {
  std::vector<std::string> patterns = builtInExcludePatterns();
  patterns.insert(patterns.end(), section.ExcludePatterns.begin(), section.ExcludePatterns.end());
  section.ExcludePatterns = std::move(patterns);
  section.StateFile = stateFileFor(section.StateFile);
  return section;
}

}  // namespace halvora::filewatch
