// ClamAVModule: the "clamav" module. Reports whether the host's ClamAV tools
// are installed and running, installs them through the package manager,
// runs scans (throttled on a host, plain in a container), keeps the last ten
// successful scan results for the server, counts scans and threats in the
// metrics and updates the signature database.
//
// Thread-safe: detection and status keep no state; the recent results are
// guarded by a lock that is never held while a program runs. Installations
// take turns.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/program_runner.h"
#include "interfaces/module.h"
#include "modules/clamav/clamav_records.h"
#include "modules/clamav/scan_command.h"

namespace halvora::clamav {

// Counts one scan (the metrics service in production).
using ScanRecorder = std::function<void(const std::string& hostID, const std::string& hostname,
                                        const std::string& scanType, const std::string& status)>;
// Counts one detected threat.
using ThreatRecorder = std::function<void(const std::string& hostID, const std::string& hostname,
                                          const std::string& threatName, const std::string& scanType)>;
// Starts a program without waiting for it, standard output and error shared
// with the agent. When it later ends with a failure, onFailure gets the
// failure's text (from another thread). Fails when it cannot be started.
using BackgroundStarter =
    std::function<Status(const Command& command, std::function<void(const Error&)> onFailure)>;

// The scanner's output is kept in memory; a scan printing more fails.
inline constexpr size_t kMaxScanOutputBytes = 16 * 1024 * 1024;

struct ClamAVOptions {
  // Absent: every operation works on the default record.
  std::optional<ClamAVConfig> config;
  ProgramRunner* programs = &systemPrograms();  // must outlive the module
  Clock* clock = &systemClock();                // time stamps
  Clock* elapsed = &monotonicClock();           // scan durations
  HostnameFn hostname = &systemHostname;
  ScanRecorder recordScan = [](const std::string&, const std::string&, const std::string&, const std::string&) {};
  ThreatRecorder recordThreat = [](const std::string&, const std::string&, const std::string&,
                                   const std::string&) {};
  BackgroundStarter startBackground = &startInBackground;
  // Host paths; tests point them at fixture directories.
  std::string fallbackRoot;                    // prefixed to the programs' fallback locations
  std::string dockerEnvFile = "/.dockerenv";
  std::string cgroupFile = "/proc/1/cgroup";
  std::string initDir = "/etc/init.d";
  std::vector<std::string> clamavDirs = {"/var/lib/clamav", "/var/run/clamav"};
};

class ClamAVModule : public ModuleInterface {
 public:
  explicit ClamAVModule(ClamAVOptions options);

  bool CanRun() override;
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "clamav"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  // Detection and status.
  bool haveBinaries();
  [[nodiscard]] Result<std::string> getClamAVVersion();
  InstallationStatus validateInstallation();
  std::optional<DatabaseInfo> getDatabaseInfo();
  bool isServiceActive(const std::string& name);
  bool isServiceEnabled(const std::string& name);

  // Installation and services. On failure the map is returned beside the error.
  struct MapResult {
    ValueMap map;
    std::optional<Error> error;
  };
  MapResult installClamAV();
  [[nodiscard]] Status enableAndStartService(const std::string& name);
  [[nodiscard]] Status ensureClamAVUser();
  [[nodiscard]] Status ensureClamAVDirectories();
  [[nodiscard]] Status startClamdProcess();
  [[nodiscard]] Status startFreshclamDaemon();

  // Scanning. The result is always filled; error set for "skipped" and "error".
  struct ScanOutcome {
    ScanResult result;
    std::optional<Error> error;
  };
  ScanOutcome performScan(const std::vector<std::string>& paths, const std::string& scanType);
  bool isScanInProgress();
  bool isRunningInDocker();
  std::vector<std::string> getExcludePaths() const;
  int64_t getScanTimeout() const;
  void storeScanResult(const ScanResult& result);
  void recordScanMetrics(const ScanResult& result);
  std::vector<ScanResult> recentScanResults() const;

  MapResult updateVirusDatabase();

  const ClamAVConfig& config() const { return config_; }

 private:
  bool findBinary(const std::string& name, const std::string& fallback1, const std::string& fallback2);
  bool onSearchPath(const std::string& name);
  ProcessResult runProgram(Command command);
  ScanOutcome runScan(ScanResult result, const std::vector<std::string>& args, const std::string& scanType,
                      Clock::Instant started);
  // The error outcome: logs, status "error", metrics, the failure returned.
  ScanOutcome scanFailed(ScanResult result, const std::string& out, const std::string& err, const Error& failure,
                         const std::string& scanType);
  [[nodiscard]] Result<Value> scanCommand(const ValueMap& args);

  ClamAVOptions options_;
  ClamAVConfig config_;
  mutable std::mutex resultsMu_;
  std::deque<ScanResult> recentScanResults_;  // guarded by resultsMu_; oldest first, at most 10
  std::mutex installMu_;                       // one installation at a time
};

// The "paths" argument of the "scan" command: its elements (non-strings as
// empty paths) when it is a list, else the single path "/". Fails beyond the
// bounds above.
[[nodiscard]] Result<std::vector<std::string>> scanPathsArgument(const ValueMap& args);

// The module with the process-wide metrics service and the real host.
std::unique_ptr<ClamAVModule> NewClamAVModule(ClamAVOptions options);

}  // namespace halvora::clamav
