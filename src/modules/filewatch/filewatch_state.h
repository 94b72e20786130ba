// The baseline records of the filewatch module and their state file form.
//
// State file: JSON, two blanks of indentation per level, no trailing newline,
// members in field order, path keys in byte order, times in RFC 3339 with the
// full nanosecond fraction (so a reloaded LastModified equals the file's
// modification time it came from).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/value.h"

namespace halvora::filewatch {

inline constexpr const char* kStateVersion = "1.0";

// The baseline of one watched tree.
struct PathState {
  TimePoint LastCheck;      // when the baseline was written
  TimePoint LastModified;   // newest modification time of a counted entry; zero when none
  int64_t FileCount = 0;    // counted entries
  std::string BaselineHash; // always empty: contents are never hashed
};
HALVORA_RECORD(PathState, field("LastCheck", &PathState::LastCheck, "last_check"),
               field("LastModified", &PathState::LastModified, "last_modified"),
               field("FileCount", &PathState::FileCount, "file_count"),
               field("BaselineHash", &PathState::BaselineHash, "baseline_hash"))

// The content of the state file: one baseline per tree path as configured.
struct State {
  std::string Version;
  std::map<std::string, PathState> Paths;
};
HALVORA_RECORD(State, field("Version", &State::Version, "version"), field("Paths", &State::Paths, "paths"))

// A state with the current version and no baselines.
State freshState();

[[nodiscard]] Result<std::string> encodeState(const State& state);
// The state held in the text, or nullopt when it is not a valid state file.
// A missing or null "paths" gives an empty table; any version is accepted.
std::optional<State> decodeState(std::string_view text);

}  // namespace halvora::filewatch
