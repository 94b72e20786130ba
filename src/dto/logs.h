// Log shipping records: collected lines, the server's watched-file list,
// the watched files as the agent keeps them, and the Loki credentials.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/shared.h"

namespace halvora {

// The entries read from one file share its path and labels (Shared), which
// are the same for millions of lines.
struct LogEntry {
  TimePoint Timestamp;
  std::string Line;
  Shared<std::string> FilePath;
  Shared<std::map<std::string, std::string>> Labels;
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

// A watched log file as the configuration and the server state give it.
struct WatchedFile {
  std::string Path;                           // "path"
  std::map<std::string, std::string> Labels;  // "labels"
  std::optional<bool> Enabled;                // "enabled", left out when absent; absent = enabled
};
HALVORA_RECORD(WatchedFile, field("Path", &WatchedFile::Path, "path").yaml("path"),
               field("Labels", &WatchedFile::Labels, "labels").yaml("labels"),
               field("Enabled", &WatchedFile::Enabled, "enabled").yaml("enabled").omitEmpty())

// Loki credentials, set only from server state; never read from or written
// to any file or encoding (no field table on purpose).
struct LokiConfig {
  std::string Endpoint;
  std::string Username;
  std::string Password;

  // Overwrites every byte of the password with 0 (the length stays).
  void Destroy();
};

// The "logs" section of the configuration. No built-in defaults: what the
// file leaves out is zero. MaxRetries and MaxBufferSizeBytes are accepted and
// have no effect.
struct LogsConfig {
  bool Enabled = false;                              // "enabled"
  std::string CollectionSchedule;                    // "collection_schedule"
  std::string StateFile;                             // "state_file"
  int64_t MaxBatchSize = 0;                          // "max_batch_size"
  int64_t MaxLineLength = 0;                         // "max_line_length"
  int64_t MaxRetries = 0;                            // "max_retries"
  std::string BufferFile;                            // "buffer_file"
  int64_t MaxBufferSizeBytes = 0;                    // "max_buffer_size_bytes"
  std::vector<WatchedFile> WatchedFiles;             // "watched_files"
  std::map<std::string, std::string> DefaultLabels;  // "default_labels"
  std::optional<LokiConfig> Loki;                    // never in the file
  // The watched files as the configuration file gave them, kept by the logs
  // module when it starts; never in the file. A save writes these in place
  // of the live list, so that files the server named never come back as
  // local entries after a restart.
  std::optional<std::vector<WatchedFile>> ConfiguredWatchedFiles;
};

}  // namespace halvora
