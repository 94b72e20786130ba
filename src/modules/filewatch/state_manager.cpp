/*
 * Keeps the baselines in memory and moves them to and from the state file through encodeState and
 * decodeState. Load comes first, since Save refuses an absent state and otherwise writes all of it
 * over the file.
 */
#include "modules/filewatch/state_manager.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"

namespace halvora::filewatch {

// An empty clock falls back to the real time; a supplied one sets the LastCheck of new baselines.
StateManager::StateManager(std::string stateFile, Clock clock)
    : stateFile_(std::move(stateFile)), clock_(clock ? std::move(clock) : Clock(&TimePoint::now)) {}

Status StateManager::Load() {
  // Created even when there is no file yet, so that a later Save has a directory to write into.
  if (auto s = mkdirAll(dirName(stateFile_), 0755); !s) {
    return wrapFail("failed to create state directory", s.error());
  }
  struct stat st {};
  // Only a missing file means a fresh start. Other stat failures fall through to readFile, so an
  // unreadable file is reported and the state in memory stays as it was.
  if (::stat(stateFile_.c_str(), &st) != 0 && errno == ENOENT) {
    state_ = freshState();
    return {};
  }
  auto text = readFile(stateFile_);
  if (!text) return wrapFail("failed to read state file", text.error());
  // A damaged file is not an error: the baselines start over.
  state_ = decodeState(*text).value_or(freshState());
  return {};
}

Status StateManager::Save() {
  if (!state_) return fail("no state to save");
  auto text = encodeState(*state_);
  if (!text) return wrapFail("failed to marshal state", text.error());
  auto written = atomicWrite(stateFile_, *text, 0644);
  if (!written) {
    // The stage tells whether the temporary file could not be written or could not be moved into
    // place.
    const AtomicWriteFailure& f = written.error();
    return wrapFail(f.stage == AtomicWriteFailure::Rename ? "failed to rename temp state file"
                                                         : "failed to write temp state file",
                    f.error);
  }
  return {};
}

std::optional<PathState> StateManager::GetPathState(const std::string& path) const {
  if (!state_) return std::nullopt;
  auto it = state_->Paths.find(path);
  if (it == state_->Paths.end()) return std::nullopt;
  return it->second;
}

void StateManager::UpdatePathState(const std::string& path, const TimePoint& lastModified, int64_t fileCount) {
  // Allows recording without a Load, starting from an empty table.
  if (!state_) state_ = freshState();
  state_->Paths[path] = PathState{clock_(), lastModified, fileCount, ""};
}

void StateManager::ResetPathState(const std::string& path) {
  // With no state or an unknown path there is nothing to erase.
  if (state_) state_->Paths.erase(path);
}

std::string defaultStateFileFor(uid_t effectiveUid, const char* home) {
  if (effectiveUid == 0) return "/var/lib/halvora_agent/filewatch.json";
  if (home != nullptr && *home != '\0') {
    return joinPath(joinPath(home, ".halvora_agent"), "filewatch_state.json");
  }
  return "./filewatch_state.json";
}

std::string getDefaultStateFile() { return defaultStateFileFor(::geteuid(), ::getenv("HOME")); }

}  // namespace halvora::filewatch
