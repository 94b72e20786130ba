// Turns what was appended to one watched file since the last read into log
// entries: notices rotation (a new inode) and truncation, reads at most a
// batch of lines per call and keeps at most MaxLineLength bytes of a line
// in memory, however long it is.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "dto/logs.h"
#include "modules/logs/file_state.h"

namespace halvora::logs {

struct ReadLimits {
  int64_t maxBatchSize = 0;   // entries per file and call
  int64_t maxLineLength = 0;  // bytes of a line's text before it is cut
};

struct ReadContext {
  ReadLimits limits;
  Clock* clock = nullptr;  // stamps of entries and records
  HostnameFn hostname;     // for the "{{hostname}}" label value
  // When set, the file actually opened (links resolved) must pass this
  // check, so a link planted after the path was checked is not followed out
  // of the allowed directories.
  std::function<Status(const std::string& path, const std::string& opened)> checkOpened;
};

// Reads what is new in the file and updates its record in `state` (the
// state file is not written). A missing file gives no entries and no error.
// Errors: "failed to open file: %w", "failed to stat file: %w", "failed to
// seek to offset %d: %w", "read error: %w"; anything but a regular file is
// refused at opening, so a FIFO cannot stall the collection.
[[nodiscard]] Result<std::vector<LogEntry>> readFileIncremental(const WatchedFile& file, FileState& state,
                                                               const ReadContext& context);

// A copy of the labels in which a value of exactly "{{hostname}}" becomes the
// host name ("unknown" when it cannot be read).
std::map<std::string, std::string> expandLabels(const std::map<std::string, std::string>& labels,
                                                const HostnameFn& hostname);

}  // namespace halvora::logs
