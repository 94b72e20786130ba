// The "filewatch" section of the configuration file, as the settings tree
// holds it and the filewatch module reads it. A zero section is what a file
// without defaults would give; the settings loader starts from
// defaultFileWatchConfig().
#pragma once

#include <string>
#include <vector>

#include "core/record.h"

namespace halvora {

// The default of "filewatch.state_file".
inline constexpr const char* kDefaultFileWatchStateFile = "/var/lib/halvora_agent/filewatch.json";

struct FileWatchConfig {
  bool Enabled = false;                      // "enabled": offer the module at all
  std::vector<std::string> Paths;            // "paths": the watched trees, in scan order
  std::string StateFile;                     // "state_file": where the baselines are kept
  std::string ScanInterval;                  // "scan_interval": kept for compatibility; no effect
  std::vector<std::string> ExcludePatterns;  // "exclude_patterns": added to the built-in exclusions
};
HALVORA_RECORD(FileWatchConfig, field("Enabled", &FileWatchConfig::Enabled, "enabled").yaml("enabled"),
               field("Paths", &FileWatchConfig::Paths, "paths").yaml("paths"),
               field("StateFile", &FileWatchConfig::StateFile, "state_file").yaml("state_file"),
               field("ScanInterval", &FileWatchConfig::ScanInterval, "scan_interval").yaml("scan_interval"),
               field("ExcludePatterns", &FileWatchConfig::ExcludePatterns, "exclude_patterns")
                   .yaml("exclude_patterns"))

// The section's defaults: what the configuration file has when it leaves
// the section out. The module adds its built-in exclusions to any section.
inline FileWatchConfig defaultFileWatchConfig() {
  FileWatchConfig c;
  c.Enabled = true;
  c.Paths = {"/etc"};
  c.StateFile = kDefaultFileWatchStateFile;
  c.ScanInterval = "@every 1h";
  return c;
}

}  // namespace halvora
