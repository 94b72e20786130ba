#include "modules/logs/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/fs.h"
#include "core/log.h"
#include "modules/logs/line_splitter.h"

namespace halvora::logs {
namespace {

// Large reads keep the system calls few; the size does not change what is read.
constexpr size_t kReadSize = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::map<std::string, std::string> expandLabels(const std::map<std::string, std::string>& labels,
                                                const HostnameFn& hostname) {
  std::map<std::string, std::string> out = labels;
  std::optional<std::string> host;
  for (auto& [key, value] : out) {
    if (value != "{{hostname}}") continue;
    if (!host) {
      auto h = hostname ? hostname() : Result<std::string>(fail("no host name source"));
      host = h ? *h : "unknown";
    }
    value = *host;
  }
  return out;
}

Result<std::vector<LogEntry>> readFileIncremental(const WatchedFile& file, FileState& state,
                                                  const ReadContext& context) {
  Clock& clock = *context.clock;
  const std::string& path = file.Path;
  FileInfo info;
  if (auto known = state.GetFileInfo(path)) {
    info = *known;
  } else {
    info.LastRead = clock.localTime();
  }

  // Non-blocking, so that opening a FIFO does not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return std::vector<LogEntry>{};
    return wrapFail("failed to open file", halvora::pathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return wrapFail("failed to stat file", halvora::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return wrapFail("failed to open file", Error("open " + path + ": not a regular file"));
  if (context.checkOpened) {
    char opened[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    ssize_t n = ::readlink(link.c_str(), opened, sizeof opened - 1);
    if (n < 0) return wrapFail("failed to open file", halvora::pathError("readlink", link, errno));
    if (auto s = context.checkOpened(path, std::string(opened, static_cast<size_t>(n))); !s) {
      return wrapFail("failed to open file", s.error());
    }
  }
  const int64_t size = st.st_size;
  const uint64_t inode = st.st_ino;

  if (info.Inode != 0 && info.Inode != inode) {
    consolef("File {} was rotated (inode {} -> {}), starting from beginning\n", path, info.Inode, inode);
    info.Offset = 0;
    info.Inode = inode;
  }
  if (size < info.Offset) {
    consolef("File {} was truncated (size {} < offset {}), starting from beginning\n", path, size, info.Offset);
    info.Offset = 0;
  }
  // What rotation and truncation changed stays, whatever happens next.
  if (state.GetFileInfo(path)) state.SetFileInfo(path, info);
  if (size == 0) {
    state.SetFileInfo(path, FileInfo{0, inode, clock.localTime(), 0});
    return std::vector<LogEntry>{};
  }
  if (info.Offset == size) return std::vector<LogEntry>{};

  off_t reached = ::lseek(fd.get(), info.Offset, SEEK_SET);
  if (reached < 0) {
    return wrapFail("failed to seek to offset " + std::to_string(info.Offset), halvora::pathError("seek", path, errno));
  }
  if (reached != info.Offset) {
    return fail("seek position mismatch: wanted " + std::to_string(info.Offset) + ", got " + std::to_string(reached));
  }

  const int64_t start = info.Offset;
  const size_t keep = static_cast<size_t>(std::max<int64_t>(context.limits.maxLineLength, 0));
  // One copy of the path and labels for all the entries of this read.
  const Shared<std::string> sharedPath(path);
  const Shared<std::map<std::string, std::string>> labels(expandLabels(file.Labels, context.hostname));
  std::vector<LogEntry> entries;
  LineSplitter splitter(keep);
  int64_t position = start, count = 0;
  auto buffer = std::make_unique<char[]>(kReadSize);
  size_t have = 0, used = 0;
  TimePoint stamp;
  // Short lines are the common case; the guess only saves reallocations.
  entries.reserve(static_cast<size_t>(
      std::min<int64_t>({context.limits.maxBatchSize, (size - start) / 32 + 1, int64_t{1} << 20})));
  auto addEntry = [&](LineSplitter::Line line) {
    LogEntry& e = entries.emplace_back();
    e.Timestamp = stamp;
    e.Line = entryText(std::move(line));
    e.FilePath = sharedPath;
    e.Labels = labels;
  };

  for (;;) {
    if (count >= context.limits.maxBatchSize) {
      consolef("Reached max batch size ({}), stopping read for now\n", context.limits.maxBatchSize);
      break;
    }
    if (used == have) {
      ssize_t n = ::read(fd.get(), buffer.get(), kReadSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = halvora::pathError("read", path, errno);
        if (entries.empty()) return wrapFail("read error", e);
        consolef("Read error after {} lines: {}\n", entries.size(), e.message());
        break;
      }
      if (n == 0) {
        if (splitter.length() > 0) {
          position += static_cast<int64_t>(splitter.length());
          addEntry(splitter.finish());
        }
        break;
      }
      have = static_cast<size_t>(n);
      used = 0;
      stamp = clock.localTime();
    }
    used += splitter.feed(std::string_view(buffer.get() + used, have - used));
    if (splitter.complete()) {
      position += static_cast<int64_t>(splitter.length());
      addEntry(splitter.finish());
      ++count;
    }
  }

  state.SetFileInfo(path, FileInfo{position, inode, clock.localTime(), size});
  if (!entries.empty()) consolef("Read {} lines from {} (offset {} -> {})\n", entries.size(), path, start, position);
  return entries;
}

}  // namespace halvora::logs
