// The filewatch module's configuration: the "filewatch" section of the
// agent's configuration file, taken as the file gives it.
//
// The module adds what the section leaves implicit: the built-in exclusions
// come before the section's exclude_patterns (until the server sends a list
// of its own, which replaces them all), and the default state file location
// follows the process (getDefaultStateFile). scan_interval is kept in the
// section for compatibility and has no effect.
#pragma once

#include <string>
#include <vector>

#include "services/settings/config.h"

namespace halvora::filewatch {

using Config = ::halvora::FileWatchConfig;

// Temporary files, editor backups and the shadow password files.
const std::vector<std::string>& builtInExcludePatterns();

// The section at its defaults: enabled, watching /etc, baselines in the
// default state file of this process, no exclusions beyond the built-in ones.
Config DefaultConfig();

// The state file for a configured one: the configuration's default
// (kDefaultFileWatchStateFile) and the empty text mean the default location
// of this process, which is that same file for root and a file under $HOME
// otherwise; any other path is used as it is.
std::string stateFileFor(const std::string& configured);

// The configuration the module runs with: the built-in exclusions followed by
// the configured ones, and the state file of stateFileFor.
Config effectiveConfig(Config section);

}  // namespace halvora::filewatch
