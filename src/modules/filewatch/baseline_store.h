// Keeps the baselines of the watched trees in a small JSON state file.
//
// Only Load and Save touch the disk; the other operations work on the state
// in memory, which is absent until the first Load or UpdatePathState.
//
// Thread safety: none. The owner serialises all calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/value.h"
#include "modules/filewatch/filewatch_state.h"

namespace halvora::filewatch {

class BaselineStore {
 public:
  // clock gives the LastCheck time of new baselines.
  // REQUIRES: clock outlives the manager.
  BaselineStore(std::string stateFile, Clock& clock);

  // Replaces the state in memory with the file's. The file's directory is
  // created (0755) when missing; a missing or damaged file gives a fresh state.
  [[nodiscard]] Status Load();
  // Replaces the state file in one step (temporary "<file>.tmp", then rename).
  [[nodiscard]] Status Save();

  std::optional<PathState> GetPathState(const std::string& path) const;
  void UpdatePathState(const std::string& path, const TimePoint& lastModified, int64_t fileCount);
  void ResetPathState(const std::string& path);

  const std::string& stateFile() const { return stateFile_; }
  const std::optional<State>& state() const { return state_; }

 private:
  std::string stateFile_;
  Clock& clock_;
  std::optional<State> state_;
};

// Where the baselines live by default: /var/lib/halvora_agent/filewatch.json
// for root, else $HOME/.halvora_agent/filewatch_state.json when HOME (of the
// environment) is set and not empty, else ./filewatch_state.json.
std::string getDefaultStateFile(const Environment& environment);
// The same choice for a given effective user id and HOME (nullptr: unset).
std::string defaultStateFileFor(uid_t effectiveUid, const char* home);

}  // namespace halvora::filewatch
