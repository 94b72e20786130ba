// ScanHistory: the last ten successful scan results, kept in memory for the
// server's module data.
//
// Thread-safe: one lock, never held while a program runs.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "modules/clamav/clamav_records.h"

namespace halvora::clamav {

inline constexpr size_t kMaxRecentResults = 10;

class ScanHistory {
 public:
  // Keeps the result, dropping the oldest beyond kMaxRecentResults.
  void storeScanResult(const ScanResult& result);
  // Oldest first.
  std::vector<ScanResult> recentScanResults() const;

 private:
  mutable std::mutex mu_;
  std::deque<ScanResult> results_;  // guarded by mu_; oldest first
};

}  // namespace halvora::clamav
