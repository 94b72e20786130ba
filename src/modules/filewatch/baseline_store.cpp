/*
 * Holds the baselines in memory between a Load and a Save, leaving file handling to the shared
 * state file helpers. Save writes the whole state, so callers Load first; updating an absent state
 * and saving it would drop the other baselines in the file. The free functions at the end choose
 * the default file from the effective user and HOME.
 */
#include "modules/filewatch/baseline_store.h"

#include <unistd.h>

#include "core/fs.h"
#include "core/state_file.h"
#include "dto/config/filewatch_config.h"

namespace halvora::filewatch {

namespace {

// The directory is made when loading; a missing or damaged file gives a
// fresh state, since baselines can always start over.
StateFileOptions stateFileOptions() {
  StateFileOptions o;
  o.damaged = StateFileOptions::Damaged::Absent;
  o.createDirectoryOnLoad = true;
  o.createDirectoryOnSave = false;
  o.texts.write = "failed to write temp state file";
  o.texts.rename = "failed to rename temp state file";
  return o;
}

}  // namespace

BaselineStore::BaselineStore(std::string stateFile, Clock& clock) : stateFile_(std::move(stateFile)), clock_(clock) {}

Status BaselineStore::Load() {
  // Two levels of result: an error is returned and leaves the state in memory untouched, while a
  // loaded but absent value becomes a fresh state.
  auto loaded = loadStateFile(stateFile_, State{}, stateFileOptions());
  if (!loaded) return fail(loaded.error());
  state_ = std::move(*loaded).value_or(freshState());
  return {};
}

Status BaselineStore::Save() {
  if (!state_) return fail("no state to save");
  return saveStateFile(stateFile_, *state_, stateFileOptions());
}

std::optional<PathState> BaselineStore::GetPathState(const std::string& path) const {
  if (!state_) return std::nullopt;
  auto it = state_->Paths.find(path);
  if (it == state_->Paths.end()) return std::nullopt;
  return it->second;
}

void BaselineStore::UpdatePathState(const std::string& path, const TimePoint& lastModified, int64_t fileCount) {
  if (!state_) state_ = freshState();
  // Replaces the whole record, LastCheck included; the disk sees it only after Save.
  state_->Paths[path] = PathState{clock_.localTime(), lastModified, fileCount, ""};
}

void BaselineStore::ResetPathState(const std::string& path) {
  // Unknown paths are ignored.
  if (state_) state_->Paths.erase(path);
}

std::string defaultStateFileFor(uid_t effectiveUid, const char* home) {
  // Root never looks at HOME, so an inherited value cannot move its state file.
  if (effectiveUid == 0) return kDefaultFileWatchStateFile;
  if (home != nullptr && *home != '\0') {
    return joinPath(joinPath(home, ".halvora_agent"), "filewatch_state.json");
  }
  return "./filewatch_state.json";
}

std::string getDefaultStateFile(const Environment& environment) {
  const std::optional<std::string> home = environment.get("HOME");
  // home stays alive through the call, which keeps the c_str pointer valid.
  return defaultStateFileFor(::geteuid(), home ? home->c_str() : nullptr);
}

}  // namespace halvora::filewatch
