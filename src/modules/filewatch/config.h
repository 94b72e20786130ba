// What the filewatch module adds to its section of the configuration
// (dto/config/filewatch_config.h), which it reads as the settings tree holds
// it: the built-in exclusions come before the section's exclude_patterns
// (until the server sends a list of its own, which replaces them all), and
// the default state file location follows the process (getDefaultStateFile).
// scan_interval is kept in the section for compatibility and has no effect.
#pragma once

#include <string>
#include <vector>

#include "core/environment.h"
#include "dto/config/filewatch_config.h"

namespace halvora::filewatch {

using Config = ::halvora::FileWatchConfig;

// Temporary files, editor backups and the shadow password files.
const std::vector<std::string>& builtInExcludePatterns();

// The state file for a configured one: the configuration's default
// (kDefaultFileWatchStateFile) and the empty text mean the default location
// of this process, which is that same file for root and a file under $HOME
// (of the given environment) otherwise; any other path is used as it is.
std::string stateFileFor(const std::string& configured, const Environment& environment);

// The exclusions the module starts with: the built-in ones followed by the
// configured ones.
std::vector<std::string> effectiveExcludePatterns(const Config& section);

}  // namespace halvora::filewatch
