/*
 * Converts read positions to and from JSON text and loads and saves them as a state file. Decoding
 * and loading both end in checkRanges, but decodeFileState returns a violation as an error while
 * loadFileState logs it and starts empty. Loading and saving share stateFileOptions, so both work
 * with the same settings.
 */
#include "modules/logs/file_state.h"

#include "core/json.h"
#include "core/log.h"
#include "core/state_file.h"

namespace halvora::logs {
namespace {

StateFileOptions stateFileOptions() {
  StateFileOptions o;
  o.damaged = StateFileOptions::Damaged::Absent;
  o.mode = 0600;
  o.texts.encode = "failed to marshal state";
  o.texts.write = "failed to write temp state file";
  return o;
}

Status checkRanges(const FileState& state) {
  for (const auto& [path, info] : state.Files) {
    if (info.Offset < 0 || info.FileSize < 0) return fail("negative offset or size for " + path);
  }
  return {};
}

}  // namespace

// The caller gets a copy, so changes to it count only once stored through SetFileInfo.
std::optional<FileInfo> FileState::GetFileInfo(const std::string& path) const {
  auto it = Files.find(path);
  if (it == Files.end()) return std::nullopt;
  return it->second;
}

Result<std::string> encodeFileState(const FileState& state) { return toJson(toValue(state), 2); }

Result<FileState> decodeFileState(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  FileState state;
  if (auto s = fromValue(*parsed, state, kJsonDocument); !s) return fail(s.error());
  if (auto s = checkRanges(state); !s) return fail(s.error());
  return state;
}

Result<FileState> loadFileState(const std::string& path) {
  if (path.empty()) return FileState{};
  StateFileOptions o = stateFileOptions();
  o.onDamaged = [](const Error& e) { consolef("Warning: corrupted state file, starting fresh: {}\n", e.message()); };
  auto loaded = loadStateFile(path, FileState{}, o);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return FileState{};
  // Well-formed JSON can still hold a negative number. One such record discards the whole state,
  // so every file is then read from offset 0 again.
  if (auto s = checkRanges(**loaded); !s) {
    consolef("Warning: corrupted state file, starting fresh: {}\n", s.error().message());
    return FileState{};
  }
  return std::move(**loaded);
}

Status saveFileState(const std::string& path, const FileState& state) {
  return saveStateFile(path, state, stateFileOptions());
}

}  // namespace halvora::logs
