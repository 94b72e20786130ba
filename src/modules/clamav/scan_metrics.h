// ScanMetrics: counts each finished scan and each threat it found in the
// metrics recorder, labelled with the host name.
//
// Thread-safe as its recorder and host name function are.
#pragma once

#include "core/host.h"
#include "interfaces/metrics_recorder.h"
#include "modules/clamav/clamav_records.h"

namespace halvora::clamav {

class ScanMetrics {
 public:
  // REQUIRES: recorder outlives the object.
  ScanMetrics(HostnameFn hostname, MetricsRecorder& recorder);

  void recordScanMetrics(const ScanResult& result);

 private:
  const HostnameFn hostname_;
  MetricsRecorder& recorder_;
};

}  // namespace halvora::clamav
