// ScanRunner: one scan of the given paths with the section's exclusions and
// time limit: refused for paths that could never start the scanner, skipped
// while another scanner process runs, throttled on a host, plain in a
// container. Successful results go to the history; every finished scan is
// counted in the metrics.
//
// Thread-safe: keeps no state of its own; the history and the metrics
// protect theirs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/program_runner.h"
#include "dto/config/clamav_config.h"
#include "modules/clamav/clamav_records.h"
#include "modules/clamav/scan_history.h"
#include "modules/clamav/scan_metrics.h"
#include "modules/clamav/tool_runs.h"  // kMaxScanOutputBytes

namespace halvora::clamav {

// The result is always filled; error set for "skipped" and "error".
struct ScanOutcome {
  ScanResult result;
  std::optional<Error> error;
};

// Host paths that tell a container from a host.
struct ContainerSigns {
  std::string dockerEnvFile = "/.dockerenv";
  std::string cgroupFile = "/proc/1/cgroup";
};

class ScanRunner {
 public:
  // clock stamps results; elapsed measures durations. REQUIRES: every
  // reference outlives the runner.
  ScanRunner(ProgramRunner& programs, Clock& clock, Clock& elapsed, const ClamAVConfig& section,
             ScanHistory& history, ScanMetrics& metrics, ContainerSigns container);

  ScanOutcome performScan(const std::vector<std::string>& paths, const std::string& scanType);
  // A process named exactly clamscan runs.
  bool isScanInProgress();
  bool isRunningInDocker();
  // The section's exclusions; the built-in ones when it lists none.
  std::vector<std::string> getExcludePaths() const;
  // The section's limit in seconds; 3600 when it gives none.
  int64_t getScanTimeout() const;

 private:
  ScanOutcome runScan(ScanResult result, const std::vector<std::string>& args, const std::string& scanType,
                      Clock::Instant started);
  // The error outcome: logs, status "error", metrics, the failure returned.
  ScanOutcome scanFailed(ScanResult result, const std::string& out, const std::string& err, const Error& failure,
                         const std::string& scanType);

  ProgramRunner& programs_;
  Clock& clock_;
  Clock& elapsed_;
  const ClamAVConfig& section_;
  ScanHistory& history_;
  ScanMetrics& metrics_;
  const ContainerSigns container_;
};

}  // namespace halvora::clamav
