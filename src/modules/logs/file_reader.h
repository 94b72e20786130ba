// Turns what was appended to one watched file since the last read into log
// entries: notices rotation (a new inode) and truncation, reads at most a
// batch of lines per call and keeps at most MaxLineLength bytes of a line
// in memory, however long it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "dto/logs.h"
#include "modules/logs/file_state.h"

namespace halvora::logs {

// Most bytes read from one file in one call: a huge file (or a sparse one
// without line feeds) is read over several runs instead of holding up the
// collection. A line longer than this is delivered in pieces.
inline constexpr int64_t kMaxReadBytesPerCall = 8 * 1024 * 1024;

// The descriptors of the files last read, one per watched path, kept between
// reads: when a file is renamed away (rotation), the rest of it is read
// through the kept descriptor before the new file is started.
//
// Not thread-safe: the logs module serialises its reads.
class OpenFiles {
 public:
  OpenFiles() = default;
  ~OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  struct File {
    int fd = -1;
    uint64_t inode = 0;
  };
  // The kept file of the path, or nullptr.
  const File* find(const std::string& path) const;
  // Keeps fd (taking it over) for the path, closing one kept before.
  void keep(const std::string& path, int fd, uint64_t inode);
  void close(const std::string& path);
  // Closes the files of paths not in the set (no longer watched).
  void retainOnly(const std::set<std::string>& paths);
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, File> files_;
};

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
  // When set, descriptors are kept between reads so that a file renamed
  // away is read to its end first.
  OpenFiles* open = nullptr;
  int64_t maxReadBytes = kMaxReadBytesPerCall;
};

// Reads what is new in the file and updates its record in `state` (the
// state file is not written). A missing file gives no entries and no error.
// Errors: "failed to open file: %w", "failed to stat file: %w", "failed to
// seek to offset %d: %w", "read error: %w". The path is first opened without
// opening the file itself (O_PATH) and anything but a regular file is refused
// then, so a FIFO cannot stall the collection and a device is never opened.
// At most context.maxReadBytes are read per call.
[[nodiscard]] Result<std::vector<LogEntry>> readFileIncremental(const WatchedFile& file, FileState& state,
                                                               const ReadContext& context);

// A copy of the labels in which a value of exactly "{{hostname}}" becomes the
// host name ("unknown" when it cannot be read).
std::map<std::string, std::string> expandLabels(const std::map<std::string, std::string>& labels,
                                                const HostnameFn& hostname);

}  // namespace halvora::logs
