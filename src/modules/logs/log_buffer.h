// Entries that could not be delivered yet, oldest first, bounded to 10,000
// entries, 50 MiB of line text and 64 MiB of what the entries cost in the
// buffer file (lines, paths and labels); the oldest are dropped first, so the
// file written is always one that loads again.
//
// Buffer file: {"entries": [LogEntry...]}, two blanks of indentation,
// written atomically with mode 0600.
//
// Thread-safe: every operation holds the buffer's lock for its whole run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "dto/logs.h"

namespace halvora::logs {

inline constexpr int64_t kMaxBufferBytes = 52'428'800;
inline constexpr size_t kMaxBufferEntries = 10'000;
// What the entries cost in the buffer file: every entry writes its path and
// labels again. A JSON escape is at most six bytes per byte, and the fixed
// parts of an entry and a label are counted as the overheads below, so a
// buffer within this bound always writes a file below kMaxBufferFileBytes.
inline constexpr int64_t kMaxBufferStoredBytes = 64 * 1024 * 1024;
inline constexpr int64_t kStoredEntryOverhead = 160;
inline constexpr int64_t kStoredLabelOverhead = 16;
// A buffer file can hold 50 MiB of lines written as escapes (up to six bytes
// each) plus the entries' stamps, paths and labels; a larger one is damaged
// or planted and is not read.
inline constexpr size_t kMaxBufferFileBytes = 400u * 1024 * 1024;

struct BufferDocument {
  std::vector<LogEntry> Entries;
};
HALVORA_RECORD(BufferDocument, field("Entries", &BufferDocument::Entries, "entries"))

class LogBuffer {
 public:
  // Appends, dropping the oldest entries to keep the bounds (reported as
  // "Buffer size limit reached, dropped %d oldest entries" or "Buffer count
  // limit reached, ..."). Error: "buffer size limit exceeded even after
  // dropping entries" when the new entries alone exceed a byte bound (nothing
  // of them is added).
  [[nodiscard]] Status Add(std::vector<LogEntry> entries);
  // Takes every entry out, oldest first.
  std::vector<LogEntry> GetAll();
  size_t Count();
  int64_t SizeBytes();
  // What the entries cost in the buffer file (see kMaxBufferStoredBytes).
  int64_t StoredBytes();

  // Errors: "failed to marshal buffer: %w", "failed to write buffer file: %w".
  [[nodiscard]] Status SaveToFile(const std::string& path);
  // A missing file empties the buffer. Errors: "failed to read buffer file:
  // %w", "failed to unmarshal buffer: %w"; the buffer is then unchanged.
  // The bounds apply at the next Add.
  [[nodiscard]] Status LoadFromFile(const std::string& path);

  // Told how many entries each Add lost at the bounds (the oldest dropped,
  // or the new ones refused), under the buffer's lock: it must not call
  // back into the buffer. REQUIRES: set before the buffer is shared.
  void setDropObserver(std::function<void(size_t)> observer) { dropObserver_ = std::move(observer); }

 private:
  std::function<void(size_t)> dropObserver_;
  std::mutex mu_;
  std::deque<LogEntry> entries_;
  int64_t totalBytes_ = 0;
  int64_t storedBytes_ = 0;

  void dropFront();  // REQUIRES: mu_ held, entries_ not empty
};

// What one entry costs in the buffer file, before escapes.
int64_t storedBytes(const LogEntry& e);

[[nodiscard]] Result<std::string> encodeBuffer(const std::vector<LogEntry>& entries);
[[nodiscard]] Result<std::vector<LogEntry>> decodeBuffer(std::string_view text);

}  // namespace halvora::logs
