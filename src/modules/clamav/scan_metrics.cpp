/*
 * Reports a scan to the recorder as one scan count plus one count for each threat, all under the
 * same host name.
 */
#include "modules/clamav/scan_metrics.h"

#include "core/log.h"

namespace halvora::clamav {

ScanMetrics::ScanMetrics(HostnameFn hostname, MetricsRecorder& recorder)
    : hostname_(std::move(hostname)), recorder_(recorder) {}

void ScanMetrics::recordScanMetrics(const ScanResult& result) {
  auto host = hostname_();
  // Without a host name the scan is still counted, with an empty label.
  const std::string hostname = host ? *host : "";
  recorder_.RecordClamAVScan("", hostname, result.ScanType, result.Status);
  // This count bounds the loop, so ThreatsList is not dereferenced when it is zero.
  const size_t threats = threatCount(result);
  for (size_t i = 0; i < threats; ++i) {
    recorder_.RecordClamAVThreat("", hostname, (*result.ThreatsList)[i].ThreatName, result.ScanType);
  }
  if (threats > 0) {
    logf("Recorded {} ClamAV threats in metrics (scan_type={}, status={})", threats, result.ScanType, result.Status);
  } else {
    logf("Recorded clean ClamAV scan in metrics (scan_type={}, status={})", result.ScanType, result.Status);
  }
}

}  // namespace halvora::clamav
