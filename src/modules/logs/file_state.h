// The read positions of the watched files and their state file.
//
// State file: {"files": {<path>: {"offset", "inode", "last_read",
// "file_size"}}}, two blanks of indentation, paths in byte order; written
// atomically with mode 0600. Records of files no longer watched stay.
//
// Not synchronised: the logs module serialises its use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/value.h"

namespace halvora::logs {

struct FileInfo {
  int64_t Offset = 0;     // bytes already turned into entries
  uint64_t Inode = 0;     // 0: not yet known
  TimePoint LastRead;
  int64_t FileSize = 0;   // the size when last read
};
HALVORA_RECORD(FileInfo, field("Offset", &FileInfo::Offset, "offset").fixed64(),
               field("Inode", &FileInfo::Inode, "inode").fixed64(),
               field("LastRead", &FileInfo::LastRead, "last_read"),
               field("FileSize", &FileInfo::FileSize, "file_size").fixed64())

struct FileState {
  std::map<std::string, FileInfo> Files;

  std::optional<FileInfo> GetFileInfo(const std::string& path) const;
  void SetFileInfo(const std::string& path, const FileInfo& info) { Files[path] = info; }
};
HALVORA_RECORD(FileState, field("Files", &FileState::Files, "files"))

[[nodiscard]] Result<std::string> encodeFileState(const FileState& state);
// The state held in the text; a missing or null "files" gives an empty one.
// Offsets and sizes below 0 are refused as damage.
[[nodiscard]] Result<FileState> decodeFileState(std::string_view text);

// The state from the file: empty when there is none (or the path is empty);
// a damaged file is reported on the console and gives an empty state.
// Errors: "failed to read state file: %w".
[[nodiscard]] Result<FileState> loadFileState(const std::string& path);
// Errors: "failed to create state directory: %w", "failed to marshal state:
// %w", "failed to write temp state file: %w", "failed to rename state file: %w".
[[nodiscard]] Status saveFileState(const std::string& path, const FileState& state);

}  // namespace halvora::logs
