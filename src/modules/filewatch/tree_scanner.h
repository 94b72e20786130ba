// The filewatch scanner: measures one tree (entry count, newest modification
// time) and, against a previous baseline, decides whether it changed and which
// entries were modified since.
//
// Thread safety: a TreeScanner is immutable after construction and may be shared
// between threads; to change the patterns, make a new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "modules/filewatch/filewatch_state.h"

namespace halvora::filewatch {

// The outcome of scanning one tree.
struct TreeScanResult {
  std::string Path;                       // the tree as passed in
  TimePoint LastModified;                 // newest modification time; zero when nothing counted
  int64_t FileCount = 0;                  // counted entries
  bool ChangesDetected = false;
  std::vector<std::string> ChangedFiles;  // entries modified after the baseline, in walk order
  int64_t DeletedCount = 0;
  int64_t AddedCount = 0;
};

class TreeScanner {
 public:
  explicit TreeScanner(std::vector<std::string> excludePatterns);

  // Walks the tree at path. Without a previous baseline (hasPrevious false,
  // previous ignored) it only measures; with one it also fills the change
  // fields. Fails with "path not accessible: <stat error>" when the path cannot
  // be queried (following links).
  [[nodiscard]] Result<TreeScanResult> Scan(const std::string& path, const PathState& previous,
                                        bool hasPrevious) const;

  bool shouldExclude(std::string_view path) const;

  const std::vector<std::string>& excludePatterns() const { return excludePatterns_; }

 private:
  std::vector<std::string> excludePatterns_;
};

// Fills ChangesDetected, AddedCount and DeletedCount of a result whose
// LastModified, FileCount and ChangedFiles are set, against the baseline.
void decideChanges(TreeScanResult& result, const PathState& previous);

}  // namespace halvora::filewatch
