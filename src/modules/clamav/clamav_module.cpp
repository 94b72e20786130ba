#include "modules/clamav/clamav_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "modules/clamav/scan_command.h"
#include "modules/clamav/tool_output.h"

namespace halvora::clamav {
namespace {

using std::chrono::seconds;

constexpr seconds kVersionTimeout{10};
constexpr seconds kServiceTimeout{5};
constexpr seconds kInstallTimeout{600};
constexpr seconds kUpdateTimeout{300};
constexpr int64_t kDefaultScanTimeout = 3600;
constexpr size_t kMaxRecentResults = 10;
// Status outputs are short; anything longer is not what the tools print.
constexpr size_t kMaxStatusOutputBytes = 1024 * 1024;
constexpr const char* kDefaultDatabasePath = "/var/lib/clamav";

Command command(std::string program, std::vector<std::string> args,
                Command::Capture capture = Command::Capture::Stdout) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture = capture;
  return c;
}

Command timed(Command c, seconds limit, size_t maxOutput = kMaxStatusOutputBytes) {
  c.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  c.maxOutputBytes = maxOutput;
  return c;
}

// A failed run's error with the end of what it printed.
Error withOutput(const std::string& prefix, const ProcessResult& r) {
  std::string tail = outputTail(r.out);
  if (tail.empty()) return Error::withCause(prefix + r.error->message(), *r.error);
  return Error::withCause(prefix + r.error->message() + ", output: " + tail, *r.error);
}

// The exit status of a run that ended by exiting; nothing for a run that was
// killed, timed out, printed too much or never started.
std::optional<int> exitStatus(const ProcessResult& r) {
  if (r.outcome != ProcessResult::Outcome::Exited || r.timedOut) return std::nullopt;
  if (r.exitCode == 0) return r.ok() ? std::optional<int>(0) : std::nullopt;
  if (r.ok() || r.error->message() != "exit status " + std::to_string(r.exitCode)) return std::nullopt;
  return r.exitCode;
}

TimePoint modificationTime(const struct stat& st) {
  return TimePoint::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)).local();
}

// The signature count in a database file's header; 0 for a file that is not
// a readable regular file with a sound header.
int64_t headerSignatureCount(const std::string& path) {
  // Non-blocking, so a FIFO of that name cannot hold the status check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st {};
  std::string header(kDatabaseHeaderSize, '\0');
  size_t got = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < header.size()) {
      ssize_t n = ::read(fd, header.data() + got, header.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  header.resize(got);
  return parseDatabaseHeaderCount(header).value_or(0);
}

std::string clockText(const TimePoint& t) {
  int64_t s = (t.seconds + t.offset) % 86400;
  if (s < 0) s += 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

ClamAVModule::ClamAVModule(ClamAVOptions options)
    : options_(std::move(options)), config_(options_.config.value_or(ClamAVConfig{})) {}

ProcessResult ClamAVModule::runProgram(Command command) { return options_.programs->run(command); }

bool ClamAVModule::onSearchPath(const std::string& name) { return options_.programs->lookPath(name).has_value(); }

// ---- detection and status ----------------------------------------------------

bool ClamAVModule::CanRun() {
  if (!haveBinaries()) logLine("ClamAV binaries not found; install command will attempt provisioning");
  return true;
}

bool ClamAVModule::findBinary(const std::string& name, const std::string& fallback1, const std::string& fallback2) {
  if (onSearchPath(name)) return true;
  for (const auto* fallback : {&fallback1, &fallback2}) {
    struct stat st {};
    if (::stat((options_.fallbackRoot + *fallback).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

bool ClamAVModule::haveBinaries() {
  struct Binary {
    const char* name;
    const char* fallback1;
    const char* fallback2;
  };
  static constexpr Binary kBinaries[] = {
      {"clamscan", "/usr/bin/clamscan", "/usr/local/bin/clamscan"},
      {"clamd", "/usr/sbin/clamd", "/usr/local/sbin/clamd"},
      {"freshclam", "/usr/bin/freshclam", "/usr/local/bin/freshclam"},
  };
  for (const auto& b : kBinaries) {
    if (!findBinary(b.name, b.fallback1, b.fallback2)) {
      logf("ClamAV binary {} not found on PATH or in standard locations", b.name);
      return false;
    }
  }
  return true;
}

Result<std::string> ClamAVModule::getClamAVVersion() {
  ProcessResult r = runProgram(timed(command("clamscan", {"--version"}), kVersionTimeout));
  if (!r.ok()) return fail(Error::wrap("failed to get ClamAV version", *r.error));
  return parseClamAVVersion(r.out);
}

InstallationStatus ClamAVModule::validateInstallation() {
  InstallationStatus status;
  if (!haveBinaries()) return status;
  status.Installed = true;
  if (auto version = getClamAVVersion(); !version) {
    status.Installed = false;
    logf("Failed to get ClamAV version: {}", version.error().message());
  } else {
    status.Version = *version;
  }
  status.ServiceActive = isServiceActive("clamav-daemon");
  status.ServiceEnabled = isServiceEnabled("clamav-daemon");
  if (auto info = getDatabaseInfo()) {
    status.DatabaseLastUpdated = info->LastUpdated;
    status.DatabaseVersion = info->Version;
    status.SignatureCount = info->SignatureCount;
  }
  return status;
}

std::optional<DatabaseInfo> ClamAVModule::getDatabaseInfo() {
  const std::string dir = config_.DatabasePath.empty() ? kDefaultDatabasePath : config_.DatabasePath;
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (::fnmatch("*.c[vl]d", e->d_name, 0) == 0) files.push_back(joinPath(dir, e->d_name));
    }
    ::closedir(d);
  }
  if (files.empty()) return std::nullopt;
  std::sort(files.begin(), files.end());

  DatabaseInfo info;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    TimePoint t = modificationTime(st);
    if (info.LastUpdated.isZero() || t > info.LastUpdated) info.LastUpdated = t;
  }

  ProcessResult r = runProgram(timed(command("clamscan", {"--database-info"}), kVersionTimeout));
  std::optional<int64_t> count;
  if (r.ok()) count = parseDatabaseInfoCount(r.out);
  if (!count) {
    // Scanners that have no --database-info still carry the count in the
    // header of each database file.
    int64_t sum = 0;
    for (const auto& f : files) {
      int64_t n = headerSignatureCount(f);
      sum = n > INT64_MAX - sum ? INT64_MAX : sum + n;
    }
    count = sum;
  }
  info.SignatureCount = *count;
  return info;
}

bool ClamAVModule::isServiceActive(const std::string& name) {
  ProcessResult r = runProgram(timed(command("systemctl", {"is-active", name}), kServiceTimeout));
  return r.ok() && trimSpace(r.out) == "active";
}

bool ClamAVModule::isServiceEnabled(const std::string& name) {
  ProcessResult r = runProgram(timed(command("systemctl", {"is-enabled", name}), kServiceTimeout));
  return r.ok() && trimSpace(r.out) == "enabled";
}

// ---- installation and services ---------------------------------------------

ClamAVModule::MapResult ClamAVModule::installClamAV() {
  std::lock_guard lock(installMu_);
  MapResult out;
  out.map.emplace("timestamp", Value(options_.clock->localTime()));

  Command install;
  if (onSearchPath("apt-get")) {
    // Captured so that a failure says why (a held lock, an unreachable mirror).
    ProcessResult update = runProgram(command("apt-get", {"update"}, Command::Capture::Combined));
    if (!update.ok()) {
      out.map.insert_or_assign("error", Value("Failed to update package lists: " + update.error->message()));
      out.map.insert_or_assign("output", Value(update.out));
      out.error = withOutput("", update);
      return out;
    }
    install = command("apt-get", {"install", "-y", "clamav", "clamav-daemon", "clamav-freshclam", "cpulimit"});
  } else if (onSearchPath("yum")) {
    ProcessResult epel = runProgram(command("yum", {"install", "-y", "epel-release"}));
    if (!epel.ok()) logf("Warning: Failed to install EPEL repository: {}", epel.error->message());
    install = command("yum", {"install", "-y", "clamav", "clamav-daemon", "clamav-update", "cpulimit"});
  } else {
    out.map.insert_or_assign("error", Value("Unsupported package manager"));
    out.error = Error("unsupported package manager");
    return out;
  }

  install.capture = Command::Capture::Combined;
  ProcessResult r = runProgram(timed(install, kInstallTimeout, 64 * 1024 * 1024));
  out.map.insert_or_assign("output", Value(r.out));
  out.map.insert_or_assign("success", Value(r.ok()));
  if (!r.ok()) {
    out.map.insert_or_assign("error", Value(r.error->message()));
    out.error = withOutput("", r);
    return out;
  }

  if (auto s = ensureClamAVUser(); !s) logf("Warning: failed to ensure clamav user: {}", s.error().message());
  if (auto s = ensureClamAVDirectories(); !s) {
    logf("Warning: failed to prepare clamav directories: {}", s.error().message());
  }
  for (const char* service : {"clamav-daemon", "clamav-freshclam"}) {
    if (auto s = enableAndStartService(service); !s) {
      logf("Warning: Failed to enable/start service {}: {}", service, escapeControls(s.error().message()));
    }
  }
  return out;
}

Status ClamAVModule::enableAndStartService(const std::string& name) {
  if (onSearchPath("systemctl")) {
    ProcessResult enable = runProgram(command("systemctl", {"enable", name}, Command::Capture::Combined));
    if (!enable.ok()) return fail(withOutput("failed to enable " + name + ": ", enable));
    ProcessResult start = runProgram(command("systemctl", {"start", name}, Command::Capture::Combined));
    if (!start.ok()) return fail(withOutput("failed to start " + name + ": ", start));
    return {};
  }

  const std::string script = joinPath(options_.initDir, name);
  if (!pathExists(script)) {
    if (name == "clamav-daemon") return startClamdProcess();
    if (name == "clamav-freshclam") return startFreshclamDaemon();
    return fail("no known method to manage service " + name);
  }
  if (onSearchPath("update-rc.d")) {
    ProcessResult reg = runProgram(command("update-rc.d", {name, "defaults"}));
    if (!reg.ok()) logf("Warning: failed to register {} with update-rc.d: {}", name, reg.error->message());
  }
  ProcessResult start = runProgram(command(script, {"start"}, Command::Capture::Combined));
  if (!start.ok()) {
    return fail(Error::withCause(
        "failed to start " + name + " using init script: " + start.error->message() + ": " + start.out, *start.error));
  }
  return {};
}

Status ClamAVModule::ensureClamAVUser() {
  if (runProgram(command("id", {"-u", "clamav"})).ok()) return {};
  ProcessResult r = runProgram(command(
      "useradd", {"--system", "--home", "/var/lib/clamav", "--shell", "/usr/sbin/nologin", "--user-group", "clamav"}));
  if (!r.ok()) return fail(*r.error);
  return {};
}

Status ClamAVModule::ensureClamAVDirectories() {
  for (const auto& dir : options_.clamavDirs) {
    if (auto s = mkdirAll(dir, 0755); !s) return s;
    ProcessResult r = runProgram(command("chown", {"-R", "clamav:clamav", dir}));
    if (!r.ok()) logf("Warning: failed to set ownership for {}: {}", dir, r.error->message());
  }
  return {};
}

Status ClamAVModule::startClamdProcess() {
  Command c = command("clamd", {});
  if (auto s = options_.startBackground(c, [](const Error& e) { logf("clamd exited: {}", e.message()); }); !s) {
    return wrapFail("failed to start clamd", s.error());
  }
  return {};
}

Status ClamAVModule::startFreshclamDaemon() {
  Command c = command("freshclam", {"-d"});
  if (auto s = options_.startBackground(c, [](const Error& e) { logf("freshclam exited: {}", e.message()); }); !s) {
    return wrapFail("failed to start freshclam daemon", s.error());
  }
  return {};
}

// ---- scanning --------------------------------------------------------------

std::vector<std::string> ClamAVModule::getExcludePaths() const {
  return config_.ExcludePaths.empty() ? defaultExcludePaths() : config_.ExcludePaths;
}

int64_t ClamAVModule::getScanTimeout() const {
  return config_.ScanTimeout > 0 ? config_.ScanTimeout : kDefaultScanTimeout;
}

bool ClamAVModule::isScanInProgress() {
  ProcessResult r = runProgram(timed(command("pgrep", {"-x", "clamscan"}), kServiceTimeout));
  if (!r.ok()) return false;
  std::string pids = trimSpace(r.out);
  if (pids.empty()) return false;
  logf("Found running clamscan process(es): {}", pids);
  return true;
}

bool ClamAVModule::isRunningInDocker() {
  if (pathExists(options_.dockerEnvFile)) return true;
  auto cgroup = readFile(options_.cgroupFile, kMaxStatusOutputBytes);
  return cgroup && cgroup->find("docker") != std::string::npos;
}

ClamAVModule::ScanOutcome ClamAVModule::performScan(const std::vector<std::string>& paths,
                                                    const std::string& scanType) {
  logf("ClamAV {} scan starting; paths={}", scanType, outsideText(bracketList(paths)));
  // Paths that could never start the scanner are refused before anything runs.
  if (auto st = checkScanPaths(paths); !st) {
    ScanResult refused;
    refused.Timestamp = options_.clock->localTime();
    refused.ScanType = scanType;
    refused.Duration = formatDuration(std::chrono::nanoseconds::zero());
    return scanFailed(std::move(refused), "", "", st.error(), scanType);
  }
  if (isScanInProgress()) {
    logf("ClamAV {} scan skipped: another scan is already in progress", scanType);
    ScanResult skipped;
    skipped.Timestamp = options_.clock->localTime();
    skipped.ScanType = scanType;
    skipped.Status = "skipped";
    skipped.ErrorMessage = "Another ClamAV scan is already in progress";
    return {std::move(skipped), Error("another ClamAV scan is already in progress")};
  }

  const Clock::Instant started = options_.elapsed->now();
  ScanResult result;
  result.Timestamp = options_.clock->localTime();
  result.ScanType = scanType;
  const std::vector<std::string> args = scanArguments(getExcludePaths(), paths);
  logf("ClamAV {} scan args: {}", scanType, outsideText(bracketList(args)));
  return runScan(std::move(result), args, scanType, started);
}

ClamAVModule::ScanOutcome ClamAVModule::runScan(ScanResult result, const std::vector<std::string>& args,
                                                const std::string& scanType, Clock::Instant started) {
  Command scan;
  scan.capture = Command::Capture::Separate;
  scan.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(seconds(getScanTimeout()));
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
  if (auto st = checkArgumentSpace(scan.program, scan.args); !st) {
    result.Duration = formatDuration(options_.elapsed->now() - started);
    return scanFailed(std::move(result), "", "", st.error(), scanType);
  }
  // The time limit kills the whole process group: the shell, the scanner
  // and cpulimit.
  ProcessResult r = runProgram(scan);

  result.Duration = formatDuration(options_.elapsed->now() - started);
  const std::string out = trimSpace(r.out);
  const std::string err = trimSpace(r.err);
  // The scanner's output names files, some of them named by the server: one
  // log line each, bounded.
  if (!err.empty()) logf("ClamAV {} scan stderr: {}", scanType, outsideText(err));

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
    storeScanResult(result);
    recordScanMetrics(result);
    return {std::move(result), std::nullopt};
  }
  if (status == 2 &&
      !containsAny(toLower(out + "\n" + err), {"error", "can't", "cannot", "failed", "permission denied"})) {
    logf("ClamAV {} scan exited with code 2 but no error output; treating as success", scanType);
    if (!out.empty()) logf("ClamAV {} scan stdout (code 2): {}", scanType, outsideText(out));
    parseScanOutput(r.out, result);
    result.Status = "completed_with_warnings";
    result.ErrorMessage = "clamscan exited with code 2 without error output";
    recordScanMetrics(result);
    return {std::move(result), std::nullopt};
  }

  return scanFailed(std::move(result), out, err, *r.error, scanType);
}

ClamAVModule::ScanOutcome ClamAVModule::scanFailed(ScanResult result, const std::string& out, const std::string& err,
                                                   const Error& failure, const std::string& scanType) {
  logf("ClamAV {} scan stdout (error case): {}", scanType, out.empty() ? std::string("<empty>") : outsideText(out));
  result.Status = "error";
  result.ErrorMessage = err.empty() ? failure.message() : failure.message() + ": " + clipText(err);
  logf("ClamAV {} scan failed after {}: {}", scanType, result.Duration, failure.message());
  recordScanMetrics(result);
  return {std::move(result), failure};
}

void ClamAVModule::storeScanResult(const ScanResult& result) {
  size_t n = 0;
  {
    std::lock_guard lock(resultsMu_);
    recentScanResults_.push_back(result);
    while (recentScanResults_.size() > kMaxRecentResults) recentScanResults_.pop_front();
    n = recentScanResults_.size();
  }
  logf("ClamAV stored scan result; now have {} results in memory", n);
}

std::vector<ScanResult> ClamAVModule::recentScanResults() const {
  std::lock_guard lock(resultsMu_);
  return {recentScanResults_.begin(), recentScanResults_.end()};
}

void ClamAVModule::recordScanMetrics(const ScanResult& result) {
  auto host = options_.hostname();
  const std::string hostname = host ? *host : "";
  options_.recordScan("", hostname, result.ScanType, result.Status);
  const size_t threats = threatCount(result);
  for (size_t i = 0; i < threats; ++i) {
    options_.recordThreat("", hostname, (*result.ThreatsList)[i].ThreatName, result.ScanType);
  }
  if (threats > 0) {
    logf("Recorded {} ClamAV threats in metrics (scan_type={}, status={})", threats, result.ScanType, result.Status);
  } else {
    logf("Recorded clean ClamAV scan in metrics (scan_type={}, status={})", result.ScanType, result.Status);
  }
}

// ---- database update ---------------------------------------------------------

ClamAVModule::MapResult ClamAVModule::updateVirusDatabase() {
  MapResult out;
  if (isServiceActive("clamav-freshclam")) {
    logLine("ClamAV freshclam daemon is active - skipping manual database update");
    out.map = ValueMap{{"timestamp", Value(options_.clock->localTime())},
                       {"success", Value(true)},
                       {"skipped", Value(true)},
                       {"message", Value("Database updates are managed by clamav-freshclam daemon")}};
    return out;
  }
  ProcessResult r =
      runProgram(timed(command("freshclam", {"--verbose", "--stdout"}, Command::Capture::Combined), kUpdateTimeout,
                       kMaxScanOutputBytes));
  out.map = ValueMap{{"timestamp", Value(options_.clock->localTime())},
                     {"output", Value(r.out)},
                     {"success", Value(r.ok())}};
  if (r.ok()) return out;
  const std::string lower = toLower(r.out);
  if (exitStatus(r) == 2 && containsAny(lower, {"up to date", "up-to-date"})) {
    logLine("ClamAV database is already up to date");
    out.map.insert_or_assign("success", Value(true));
    out.map.insert_or_assign("message", Value("Database is already up to date"));
    return out;
  }
  out.map.insert_or_assign("error", Value(r.error->message()));
  out.error = *r.error;
  return out;
}

// ---- module surface ----------------------------------------------------------

ValueMap ClamAVModule::CollectModuleData() {
  ValueMap data{{"installation_status", toValue(validateInstallation())}, {"config", toValue(config_)}};
  std::vector<ScanResult> results = recentScanResults();
  logf("ClamAV CollectModuleData: have {} scan results to send", results.size());
  if (results.empty()) return data;
  for (size_t i = 0; i < results.size(); ++i) {
    const ScanResult& r = results[i];
    logf("  Result #{}: timestamp={} status={} infected={} threats={}", i + 1, clockText(r.Timestamp), r.Status,
         r.InfectedFiles, threatCount(r));
  }
  data.emplace("recent_scan_results", toValue(results));
  return data;
}

Result<std::vector<std::string>> scanPathsArgument(const ValueMap& args) {
  auto it = args.find("paths");
  if (it == args.end() || !it->second.isList()) return std::vector<std::string>{"/"};
  const ValueList& list = it->second.asList();
  if (list.size() > kMaxScanPaths) {
    return fail(fmt::format("too many scan paths: {} (at most {})", list.size(), kMaxScanPaths));
  }
  std::vector<std::string> paths;
  paths.reserve(list.size());
  for (const auto& v : list) paths.push_back(v.isString() ? v.asString() : "");
  if (auto st = checkScanPaths(paths); !st) return fail(st.error());
  return paths;
}

Result<Value> ClamAVModule::scanCommand(const ValueMap& args) {
  auto paths = scanPathsArgument(args);
  if (!paths) return fail(paths.error());
  ScanOutcome outcome = performScan(*paths, "on-demand");
  if (outcome.error) return fail(*outcome.error);
  return toValue(outcome.result);
}

std::optional<CommandTable> ClamAVModule::GetCommands() {
  return CommandTable{
      {"scan", [this](const ValueMap& args) { return scanCommand(args); }},
      {"updateDatabase",
       [this](const ValueMap&) -> Result<Value> {
         MapResult r = updateVirusDatabase();
         if (r.error) return fail(*r.error);
         return Value(std::move(r.map));
       }},
      {"status", [this](const ValueMap&) -> Result<Value> { return toValue(validateInstallation()); }},
      {"install",
       [this](const ValueMap&) -> Result<Value> {
         MapResult r = installClamAV();
         if (r.error) return fail(*r.error);
         return Value(std::move(r.map));
       }},
  };
}

Result<Value> ClamAVModule::GetCurrentState() {
  return Value(ValueMap{{"installation_status", toValue(validateInstallation())},
                        {"config", toValue(config_)},
                        {"enabled", Value(config_.Enabled)}});
}

Status ClamAVModule::ValidateDesiredState(const Value&) { return {}; }

Result<std::optional<ReconciliationResult>> ClamAVModule::ReconcileToDesiredState(const Value&) {
  ReconciliationResult result;
  result.ModuleName = "clamav";
  result.ChangesApplied.emplace();
  result.Success = true;
  return result;
}

}  // namespace halvora::clamav
