// Log shipping records: collected lines and the server's watched-file list.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace halvora {

struct LogEntry {
  TimePoint Timestamp;
  std::string Line;
  std::string FilePath;
  std::map<std::string, std::string> Labels;
};
HALVORA_RECORD(LogEntry, field("Timestamp", &LogEntry::Timestamp, "timestamp"),
               field("Line", &LogEntry::Line, "line"), field("FilePath", &LogEntry::FilePath, "file_path"),
               field("Labels", &LogEntry::Labels, "labels"))

struct WatchedFileDto {
  std::string Path;
  std::map<std::string, std::string> Labels;
  bool Enabled = false;
};
HALVORA_RECORD(WatchedFileDto, field("Path", &WatchedFileDto::Path, "path"),
               field("Labels", &WatchedFileDto::Labels, "labels"),
               field("Enabled", &WatchedFileDto::Enabled, "enabled"))

struct LogsConfigResponseDto {
  bool Enabled = false;
  std::optional<std::vector<WatchedFileDto>> WatchedFiles;
};
HALVORA_RECORD(LogsConfigResponseDto, field("Enabled", &LogsConfigResponseDto::Enabled, "enabled"),
               field("WatchedFiles", &LogsConfigResponseDto::WatchedFiles, "watched_files"))

}  // namespace halvora
