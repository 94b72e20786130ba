/*
 * Keeps recent scan results in a queue under one lock; readers get a copy that later scans do not
 * change.
 */
#include "modules/clamav/scan_history.h"

#include "core/log.h"

namespace halvora::clamav {

void ScanHistory::storeScanResult(const ScanResult& result) {
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    results_.push_back(result);
    while (results_.size() > kMaxRecentResults) results_.pop_front();
    // Taken under the lock so that logging can happen after its release.
    n = results_.size();
  }
  logf("ClamAV stored scan result; now have {} results in memory", n);
}

std::vector<ScanResult> ScanHistory::recentScanResults() const {
  std::lock_guard lock(mu_);
  return {results_.begin(), results_.end()};
}

}  // namespace halvora::clamav
