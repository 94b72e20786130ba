// The filewatch module's own configuration (not the agent's configuration
// file): which trees it watches, where it keeps their baselines and which
// entries it leaves out.
#pragma once

#include <string>
#include <vector>

namespace halvora::filewatch {

struct Config {
  bool Enabled = true;
  std::vector<std::string> Paths;            // watched trees, in scan order
  std::string StateFile;                     // where the baselines are stored
  std::vector<std::string> ExcludePatterns;  // see exclude.h
};

// Watch /etc, leave out temporary files, editor backups and the shadow
// password files; baselines in the default state file of this process.
Config DefaultConfig();

}  // namespace halvora::filewatch
