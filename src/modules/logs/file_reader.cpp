#include "modules/logs/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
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
  int release() { return std::exchange(fd_, -1); }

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

OpenFiles::~OpenFiles() {
  for (auto& [path, f] : files_) ::close(f.fd);
}

const OpenFiles::File* OpenFiles::find(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

void OpenFiles::keep(const std::string& path, int fd, uint64_t inode) {
  auto [it, created] = files_.try_emplace(path, File{fd, inode});
  if (created) return;
  if (it->second.fd != fd) ::close(it->second.fd);
  it->second = File{fd, inode};
}

void OpenFiles::close(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return;
  ::close(it->second.fd);
  files_.erase(it);
}

void OpenFiles::retainOnly(const std::set<std::string>& paths) {
  for (auto it = files_.begin(); it != files_.end();) {
    if (paths.contains(it->first)) {
      ++it;
    } else {
      ::close(it->second.fd);
      it = files_.erase(it);
    }
  }
}

namespace {

// One pass over an open file from an offset, shared by the tail of a rotated
// file and the current one.
struct Pass {
  const std::string& path;
  const ReadContext& context;
  const Shared<std::string>& sharedPath;
  const Shared<std::map<std::string, std::string>>& labels;
  std::vector<LogEntry>& entries;
  int64_t& count;  // complete lines of this call, both files together

  struct Outcome {
    int64_t position = 0;
    bool atEnd = false;  // the end of the file was reached
  };

  Result<Outcome> run(int fd, int64_t offset) {
    off_t reached = ::lseek(fd, offset, SEEK_SET);
    if (reached < 0) {
      return wrapFail("failed to seek to offset " + std::to_string(offset), halvora::pathError("seek", path, errno));
    }
    if (reached != offset) {
      return fail("seek position mismatch: wanted " + std::to_string(offset) + ", got " + std::to_string(reached));
    }
    const size_t keep = static_cast<size_t>(std::max<int64_t>(context.limits.maxLineLength, 0));
    LineSplitter splitter(keep);
    Outcome out{offset, false};
    auto buffer = std::make_unique<char[]>(kReadSize);
    size_t have = 0, used = 0;
    int64_t consumed = 0;
    TimePoint stamp;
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
        const int64_t left = context.maxReadBytes - consumed;
        if (left <= 0) {
          // A line longer than the budget goes in pieces; otherwise the
          // unfinished line waits for the next call.
          if (splitter.length() > 0 && out.position == offset) {
            out.position += static_cast<int64_t>(splitter.length());
            addEntry(splitter.finish());
          }
          consolef("Reached read limit ({} bytes) for {}, continuing next run\n", context.maxReadBytes, outsideText(path));
          break;
        }
        ssize_t n = ::read(fd, buffer.get(), static_cast<size_t>(std::min<int64_t>(left, kReadSize)));
        if (n < 0) {
          if (errno == EINTR) continue;
          Error e = halvora::pathError("read", path, errno);
          if (entries.empty()) return wrapFail("read error", e);
          consolef("Read error after {} lines: {}\n", entries.size(), outsideText(e.message()));
          break;
        }
        if (n == 0) {
          if (splitter.length() > 0) {
            out.position += static_cast<int64_t>(splitter.length());
            addEntry(splitter.finish());
          }
          out.atEnd = true;
          break;
        }
        have = static_cast<size_t>(n);
        used = 0;
        consumed += n;
        stamp = context.clock->localTime();
      }
      used += splitter.feed(std::string_view(buffer.get() + used, have - used));
      if (splitter.complete()) {
        out.position += static_cast<int64_t>(splitter.length());
        addEntry(splitter.finish());
        ++count;
      }
    }
    return out;
  }
};

}  // namespace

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
  const OpenFiles::File* held = context.open ? context.open->find(path) : nullptr;
  // The file kept from the last read is the one the record describes.
  if (held != nullptr && (info.Inode == 0 || held->inode != info.Inode)) {
    context.open->close(path);
    held = nullptr;
  }

  const Shared<std::string> sharedPath(path);
  const Shared<std::map<std::string, std::string>> labels(expandLabels(file.Labels, context.hostname));
  std::vector<LogEntry> entries;
  int64_t count = 0;
  Pass pass{path, context, sharedPath, labels, entries, count};

  // The rest of a file renamed away, read through the kept descriptor.
  auto finishHeld = [&]() -> Result<bool> {
    struct stat st {};
    if (::fstat(held->fd, &st) != 0) return true;
    if (st.st_size < info.Offset) return true;  // truncated as well: nothing to finish
    if (st.st_size == info.Offset) return true;
    const int64_t from = info.Offset;
    auto outcome = pass.run(held->fd, from);
    if (!outcome) return fail(outcome.error());
    info.Offset = outcome->position;
    info.FileSize = st.st_size;
    info.LastRead = clock.localTime();
    state.SetFileInfo(path, info);
    if (!entries.empty()) {
      consolef("Read {} lines from {} (offset {} -> {})\n", entries.size(), outsideText(path), from, info.Offset);
    }
    return outcome->atEnd;
  };

  // Opening the path itself has no effect on the file (a device's driver is
  // not called); only a regular file is then opened for reading.
  Fd pathFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (pathFd.get() < 0) {
    int err = errno;
    if (err != ENOENT) return wrapFail("failed to open file", halvora::pathError("open", path, err));
    if (held != nullptr) {
      // Renamed away and no new file yet: its rest is still to be read.
      auto done = finishHeld();
      if (!done) return fail(done.error());
      // A file deleted (not renamed) and read to its end is let go, so that
      // its space is freed.
      struct stat gone {};
      if (*done && ::fstat(held->fd, &gone) == 0 && gone.st_nlink == 0) context.open->close(path);
    }
    return entries;
  }
  struct stat st {};
  if (::fstat(pathFd.get(), &st) != 0) {
    return wrapFail("failed to stat file", halvora::pathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return wrapFail("failed to open file", Error("open " + path + ": not a regular file"));
  const std::string viaProc = "/proc/self/fd/" + std::to_string(pathFd.get());
  if (context.checkOpened) {
    char opened[4096];
    ssize_t n = ::readlink(viaProc.c_str(), opened, sizeof opened - 1);
    if (n < 0) return wrapFail("failed to open file", halvora::pathError("readlink", viaProc, errno));
    if (auto s = context.checkOpened(path, std::string(opened, static_cast<size_t>(n))); !s) {
      return wrapFail("failed to open file", s.error());
    }
  }
  // The same file as checked: reopened through its descriptor, not the path.
  int rawFd = ::open(viaProc.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (rawFd < 0) return wrapFail("failed to open file", halvora::pathError("open", path, errno));
  Fd fd(rawFd);
  if (::fstat(fd.get(), &st) != 0) return wrapFail("failed to stat file", halvora::pathError("stat", path, errno));
  int64_t size = st.st_size;
  const uint64_t inode = st.st_ino;

  if (info.Inode != 0 && info.Inode != inode) {
    if (held != nullptr) {
      auto done = finishHeld();
      if (!done) return fail(done.error());
      // Not finished within this call's limits: the new file waits.
      if (!*done) return entries;
      context.open->close(path);
      held = nullptr;
    }
    consolef("File {} was rotated (inode {} -> {}), starting from beginning\n", outsideText(path), info.Inode, inode);
    info.Offset = 0;
    info.Inode = inode;
  }
  if (size < info.Offset) {
    consolef("File {} was truncated (size {} < offset {}), starting from beginning\n", outsideText(path), size, info.Offset);
    info.Offset = 0;
  }
  // What rotation and truncation changed stays, whatever happens next.
  if (state.GetFileInfo(path) || !entries.empty()) state.SetFileInfo(path, info);
  auto keepOpen = [&] {
    if (context.open) context.open->keep(path, fd.release(), inode);
  };
  if (size == 0) {
    state.SetFileInfo(path, FileInfo{0, inode, clock.localTime(), 0});
    keepOpen();
    return entries;
  }
  if (info.Offset == size) {
    keepOpen();
    return entries;
  }

  const int64_t from = info.Offset;
  const size_t before = entries.size();
  auto outcome = pass.run(fd.get(), from);
  if (!outcome) return fail(outcome.error());
  state.SetFileInfo(path, FileInfo{outcome->position, inode, clock.localTime(), size});
  keepOpen();
  if (entries.size() > before) {
    consolef("Read {} lines from {} (offset {} -> {})\n", entries.size() - before, outsideText(path), from,
             outcome->position);
  }
  return entries;
}

}  // namespace halvora::logs
