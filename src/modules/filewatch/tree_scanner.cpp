/*
 * Scan checks the root, then passes a ScanVisitor to walkTree, which asks excluded() about an
 * entry before examining it and calls visit() for those that count. The visitor gathers the count,
 * the newest time and the changed paths. With a baseline, Scan moves the changed paths into the
 * result and only then calls decideChanges, which works from the filled fields.
 */
#include "modules/filewatch/tree_scanner.h"

#include <errno.h>
#include <sys/stat.h>

#include <exception>

#include "core/fs.h"
#include "modules/filewatch/exclude.h"
#include "modules/filewatch/tree_walk.h"

namespace halvora::filewatch {
namespace {

// The defaulted comparison goes in declaration order, so seconds must stay ahead of nanos: {5,
// 900} is older than {6, 0}.
struct Instant {
  int64_t seconds;
  int64_t nanos;
  auto operator<=>(const Instant&) const = default;
};

class ScanVisitor : public TreeVisitor {
 public:
  ScanVisitor(const std::vector<std::string>& patterns, const PathState* previous)
      : patterns_(patterns), previous_(previous) {
    if (previous != nullptr) since_ = Instant{previous->LastModified.seconds, previous->LastModified.nanos};
  }

  bool excluded(std::string_view path, std::string_view name) override {
    return matchesAnyPattern(patterns_, path, name);
  }

  void visit(std::string_view path, const struct stat& st) override {
    ++count;
    const Instant mtime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
    if (mtime > newest) newest = mtime;
    // Strictly later: an entry stamped exactly at the baseline time is not listed. Directories are
    // visited too, so one whose own time moved is listed like a file.
    if (previous_ != nullptr && mtime > since_) changed.emplace_back(path);
  }

  int64_t count = 0;
  Instant newest{TimePoint::kZeroSeconds, 0};
  std::vector<std::string> changed;

 private:
  const std::vector<std::string>& patterns_;
  const PathState* previous_;
  Instant since_{};
};

}  // namespace

TreeScanner::TreeScanner(std::vector<std::string> excludePatterns) : excludePatterns_(std::move(excludePatterns)) {}

bool TreeScanner::shouldExclude(std::string_view path) const {
  return matchesAnyPattern(excludePatterns_, path, lastPathElement(path));
}

Result<TreeScanResult> TreeScanner::Scan(const std::string& path, const PathState& previous, bool hasPrevious) const {
  struct stat st {};
  // walkTree returns silently when it cannot examine the root, so without this check a missing
  // path would look like an empty tree.
  if (::stat(path.c_str(), &st) != 0) {
    return wrapFail("path not accessible", pathError("stat", path, errno));
  }
  ScanVisitor visitor(excludePatterns_, hasPrevious ? &previous : nullptr);
  try {
    walkTree(path, visitor);
  } catch (const std::exception& e) {
    return wrapFail("error walking directory", Error(e.what()));
  }

  TreeScanResult result;
  result.Path = path;
  result.FileCount = visitor.count;
  if (visitor.newest.seconds != TimePoint::kZeroSeconds || visitor.newest.nanos != 0) {
    // Modification times are reported in the local zone.
    result.LastModified =
        TimePoint::fromUnix(visitor.newest.seconds, static_cast<int32_t>(visitor.newest.nanos)).local();
  }
  if (hasPrevious) {
    result.ChangedFiles = std::move(visitor.changed);
    decideChanges(result, previous);
  }
  return result;
}

void decideChanges(TreeScanResult& result, const PathState& previous) {
  const int64_t n = result.FileCount;
  const int64_t p = previous.FileCount;
  const auto c = static_cast<int64_t>(result.ChangedFiles.size());
  // Removing an entry can leave the newest time as it was, so the counts are compared as well.
  result.ChangesDetected = result.LastModified > previous.LastModified || n != p;
  result.DeletedCount = 0;
  result.AddedCount = 0;
  if (n < p) {
    // Only the net difference is known: three entries removed and one added give 2.
    result.DeletedCount = p - n;
  } else if (n > p) {
    result.AddedCount = n - p;
    // When the changed list could consist of new entries alone, those are
    // reported as modified and not again as added.
    if (c >= 1 && c <= n - p) result.AddedCount = n - p - c;
  }
}

}  // namespace halvora::filewatch
