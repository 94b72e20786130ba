/*
 * Takes a scan from request to outcome. performScan checks the paths, looks for a running scanner
 * and builds the arguments; runScan picks the plain or the throttled command, runs it and sorts
 * its exit status into an outcome; scanFailed closes the error paths. Only exit statuses 0 and 1
 * put a result in the history, while the metrics get every outcome except "skipped".
 */
#include "modules/clamav/scan_runner.h"

#include <chrono>

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "modules/clamav/scan_command.h"
#include "modules/clamav/tool_output.h"
#include "modules/clamav/tool_runs.h"

namespace halvora::clamav {
namespace {

constexpr int64_t kDefaultScanTimeout = 3600;

}  // namespace

ScanRunner::ScanRunner(ProgramRunner& programs, Clock& clock, Clock& elapsed, const ClamAVConfig& section,
                       ScanHistory& history, ScanMetrics& metrics, ContainerSigns container)
    : programs_(programs),
      clock_(clock),
      elapsed_(elapsed),
      section_(section),
      history_(history),
      metrics_(metrics),
      container_(std::move(container)) {}

std::vector<std::string> ScanRunner::getExcludePaths() const {
  // A configured list replaces the built-in one instead of adding to it: with only "/data" listed,
  // /proc and /sys are no longer excluded.
  return section_.ExcludePaths.empty() ? defaultExcludePaths() : section_.ExcludePaths;
}

int64_t ScanRunner::getScanTimeout() const {
  // Zero and negative values both fall back to the default.
  return section_.ScanTimeout > 0 ? section_.ScanTimeout : kDefaultScanTimeout;
}

bool ScanRunner::isScanInProgress() {
  ProcessResult r = programs_.run(timed(command("pgrep", {"-x", "clamscan"}), kServiceTimeout));
  // pgrep exits with 1 when nothing matches. Any other failure of the call reads the same way, and
  // the scan goes ahead.
  if (!r.ok()) return false;
  std::string pids = trimSpace(r.out);
  if (pids.empty()) return false;
  logf("Found running clamscan process(es): {}", pids);
  return true;
}

bool ScanRunner::isRunningInDocker() {
  // The marker file settles it alone. Without it the cgroup text must mention docker, and a file
  // that cannot be read counts as a host.
  if (pathExists(container_.dockerEnvFile)) return true;
  auto cgroup = readFile(container_.cgroupFile, kMaxStatusOutputBytes);
  return cgroup && cgroup->find("docker") != std::string::npos;
}

ScanOutcome ScanRunner::performScan(const std::vector<std::string>& paths, const std::string& scanType) {
  logf("ClamAV {} scan starting; paths={}", scanType, outsideText(bracketList(paths)));
  // Paths that could never start the scanner are refused before anything runs.
  if (auto st = checkScanPaths(paths); !st) {
    ScanResult refused;
    refused.Timestamp = clock_.localTime();
    refused.ScanType = scanType;
    // No scanner ran, so the duration is a formatted zero and not an empty field.
    refused.Duration = formatDuration(std::chrono::nanoseconds::zero());
    return scanFailed(std::move(refused), "", "", st.error(), scanType);
  }
  if (isScanInProgress()) {
    logf("ClamAV {} scan skipped: another scan is already in progress", scanType);
    ScanResult skipped;
    skipped.Timestamp = clock_.localTime();
    skipped.ScanType = scanType;
    skipped.Status = "skipped";
    skipped.ErrorMessage = "Another ClamAV scan is already in progress";
    // Returned directly and not through scanFailed, so a skipped scan reaches neither the metrics
    // nor the history.
    return {std::move(skipped), Error("another ClamAV scan is already in progress")};
  }

  // Taken before the arguments are built, so the duration also covers the container test and the
  // size check.
  const Clock::Instant started = elapsed_.now();
  ScanResult result;
  result.Timestamp = clock_.localTime();
  result.ScanType = scanType;
  const std::vector<std::string> args = scanArguments(getExcludePaths(), paths);
  logf("ClamAV {} scan args: {}", scanType, outsideText(bracketList(args)));
  return runScan(std::move(result), args, scanType, started);
}

ScanOutcome ScanRunner::runScan(ScanResult result, const std::vector<std::string>& args, const std::string& scanType,
                                Clock::Instant started) {
  Command scan;
  // Kept apart so that the parser sees standard output alone and the error text can be quoted in
  // the failure message.
  scan.capture = Command::Capture::Separate;
  scan.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(getScanTimeout()));
  scan.maxOutputBytes = kMaxScanOutputBytes;
  if (isRunningInDocker()) {
    logLine("Running in Docker - using container resource limits");
    scan.program = "clamscan";
    scan.args = args;
  } else {
    logLine("Running on bare metal - using cpulimit with proper process management");
    logf("ClamAV shell script: {}", kThrottledScanScript);
    scan.program = "bash";
    scan.args = throttledShellArguments(args);
  }
  // Done on the final command, because the throttled form adds "-c", the script and "clamscan" to
  // the scanner's own arguments.
  if (auto st = checkArgumentSpace(scan.program, scan.args); !st) {
    result.Duration = formatDuration(elapsed_.now() - started);
    return scanFailed(std::move(result), "", "", st.error(), scanType);
  }
  // The time limit kills the whole process group: the shell, the scanner
  // and cpulimit.
  ProcessResult r = programs_.run(scan);

  result.Duration = formatDuration(elapsed_.now() - started);
  const std::string out = trimSpace(r.out);
  const std::string err = trimSpace(r.err);
  // The scanner's output names files, some of them named by the server: one
  // log line each, bounded.
  if (!err.empty()) logf("ClamAV {} scan stderr: {}", scanType, outsideText(err));

  // clamscan exits with 0 for nothing found, 1 for infections and 2 for errors. An empty status
  // equals none of these, so such a run falls through to scanFailed.
  const std::optional<int> status = exitStatus(r);
  if (status == 0 || status == 1) {
    if (status == 1) logf("ClamAV {} scan detected infected files", scanType);
    parseScanOutput(r.out, result);
    result.Status = status == 0 ? "completed" : "completed_with_infections";
    if (status == 0) {
      logf("ClamAV {} scan completed successfully; scanned={} infected={}", scanType, result.ScannedFiles,
           result.InfectedFiles);
    } else {
      logf("ClamAV {} scan completed; scanned={} infected={}", scanType, result.ScannedFiles, result.InfectedFiles);
    }
    history_.storeScanResult(result);
    metrics_.recordScanMetrics(result);
    return {std::move(result), std::nullopt};
  }
  // Status 2 is a failure only if either stream holds one of these words in any case: "Permission
  // denied" on stderr leads to scanFailed, while silence gives a result with warnings. The newline
  // keeps a word from forming across the two streams.
  if (status == 2 &&
      !containsAny(toLower(out + "\n" + err), {"error", "can't", "cannot", "failed", "permission denied"})) {
    logf("ClamAV {} scan exited with code 2 but no error output; treating as success", scanType);
    if (!out.empty()) logf("ClamAV {} scan stdout (code 2): {}", scanType, outsideText(out));
    parseScanOutput(r.out, result);
    result.Status = "completed_with_warnings";
    result.ErrorMessage = "clamscan exited with code 2 without error output";
    // Counted in the metrics but not stored, so this result does not show up among the recent
    // ones.
    metrics_.recordScanMetrics(result);
    return {std::move(result), std::nullopt};
  }

  // Relies on the runner having set an error for each run that gets this far, since it is
  // dereferenced unchecked.
  return scanFailed(std::move(result), out, err, *r.error, scanType);
}

ScanOutcome ScanRunner::scanFailed(ScanResult result, const std::string& out, const std::string& err,
                                   const Error& failure, const std::string& scanType) {
  logf("ClamAV {} scan stdout (error case): {}", scanType, out.empty() ? std::string("<empty>") : outsideText(out));
  result.Status = "error";
  // Only stderr goes into the message, clipped; standard output appears in the log alone.
  result.ErrorMessage = err.empty() ? failure.message() : failure.message() + ": " + clipText(err);
  logf("ClamAV {} scan failed after {}: {}", scanType, result.Duration, failure.message());
  metrics_.recordScanMetrics(result);
  return {std::move(result), failure};
}

}  // namespace halvora::clamav
