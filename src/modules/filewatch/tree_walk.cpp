#include "modules/filewatch/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/fs.h"
#include "modules/filewatch/exclude.h"

namespace halvora::filewatch {
namespace {

// Directories held open at once. Beyond this depth the walk uses full paths,
// so a deep tree cannot run the process out of descriptors.
constexpr size_t kMaxHeldDirs = 128;
constexpr size_t kDirentBufferSize = 64 * 1024;
constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirFrame {
  int fd = -1;                   // -1: entries are reached by full path
  size_t prefixLen = 0;          // length of "<dir>/" in the path buffer
  std::string names;             // every name, each followed by a NUL
  std::vector<uint32_t> order;   // offsets into names, in byte order of the names
  size_t next = 0;               // index into order of the next entry
};

class Walker {
 public:
  explicit Walker(TreeVisitor& visitor) : visitor_(visitor), dirents_(new char[kDirentBufferSize]) {
    path_.reserve(4096);
  }
  ~Walker() {
    for (size_t i = 0; i < depth_; ++i) closeFrame(frames_[i]);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void run(const std::string& root) {
    struct stat st {};
    if (visitor_.excluded(root, lastPathElement(root))) return;
    if (::fstatat(AT_FDCWD, root.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      visitor_.visit(root, st);
      return;
    }
    int fd = ::open(root.c_str(), kOpenDirFlags);
    if (fd < 0) return;
    DirFrame& frame = pushFrame();
    frame.fd = fd;
    if (!list(frame)) {
      popFrame();
      return;
    }
    visitor_.visit(root, st);
    // Children hang off the cleaned root: "/" stays "/", "." adds nothing.
    path_.assign(cleanPath(root));
    if (path_ == ".") {
      path_.clear();
    } else if (path_.back() != '/') {
      path_.push_back('/');
    }
    frame.prefixLen = path_.size();
    loop();
  }

 private:
  void loop() {
    struct stat st {};
    while (depth_ > 0) {
      DirFrame& frame = frames_[depth_ - 1];
      if (frame.next == frame.order.size()) {
        popFrame();
        continue;
      }
      const char* name = frame.names.data() + frame.order[frame.next++];
      path_.resize(frame.prefixLen);
      path_.append(name);
      if (visitor_.excluded(path_, name)) continue;

      const int dirfd = frame.fd >= 0 ? frame.fd : AT_FDCWD;
      const char* rel = frame.fd >= 0 ? name : path_.c_str();
      if (::fstatat(dirfd, rel, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        visitor_.visit(path_, st);
        continue;
      }
      int fd = ::openat(dirfd, rel, kOpenDirFlags);
      if (fd < 0) continue;
      // pushFrame may move the frames: `frame` is not used after this point.
      DirFrame& child = pushFrame();
      child.fd = fd;
      if (!list(child)) {
        popFrame();
        continue;
      }
      visitor_.visit(path_, st);
      path_.push_back('/');
      child.prefixLen = path_.size();
      if (depth_ > kMaxHeldDirs) closeFrame(child);
    }
  }

  DirFrame& pushFrame() {
    if (frames_.size() == depth_) frames_.emplace_back();
    DirFrame& f = frames_[depth_++];
    f.fd = -1;
    f.prefixLen = 0;
    f.names.clear();
    f.order.clear();
    f.next = 0;
    return f;
  }

  void popFrame() { closeFrame(frames_[--depth_]); }

  static void closeFrame(DirFrame& f) {
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
  }

  // Reads all names of the directory (but "." and "..") and sorts them.
  // False when the directory cannot be read to its end.
  bool list(DirFrame& frame) {
    for (;;) {
      ssize_t n = ::getdents64(frame.fd, dirents_.get(), kDirentBufferSize);
      if (n < 0) return false;
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(dirents_.get() + off);
        off += d->d_reclen;
        const char* nm = d->d_name;
        if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
        frame.order.push_back(static_cast<uint32_t>(frame.names.size()));
        frame.names.append(nm, strlen(nm) + 1);
      }
    }
    const char* base = frame.names.data();
    std::sort(frame.order.begin(), frame.order.end(),
              [base](uint32_t a, uint32_t b) { return strcmp(base + a, base + b) < 0; });
    return true;
  }

  TreeVisitor& visitor_;
  std::unique_ptr<char[]> dirents_;
  std::string path_;
  std::vector<DirFrame> frames_;
  size_t depth_ = 0;
};

}  // namespace

void walkTree(const std::string& root, TreeVisitor& visitor) {
  Walker w(visitor);
  w.run(root);
}

}  // namespace halvora::filewatch
