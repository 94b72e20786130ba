/*
 * Connects the agent's module interface to the clamav parts and turns their answers into Values.
 * Status queries go to detection and scans to the scan runner, which is given the same history
 * object that data collection reads. The install and update commands go to parts that hand back a
 * map with an optional error. Reconciliation changes nothing: any desired state is accepted and
 * answered with success.
 */
#include "modules/clamav/clamav_module.h"

#include <fmt/format.h>

#include "core/log.h"
#include "modules/clamav/scan_command.h"

namespace halvora::clamav {
namespace {

// Gives the time of day in the point's own offset. The remainder is negative before the epoch, so
// a day is added: -3600 seconds at offset 0 becomes 82800 and prints as 23:00:00.
std::string clockText(const TimePoint& t) {
  int64_t s = (t.seconds + t.offset) % 86400;
  if (s < 0) s += 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

// Members are built in the order the class declares them, which matters because later parts take
// references to earlier ones: detection uses services_, and the scan runner uses history_ and
// metrics_. The section is dereferenced at once, so a null one must be turned away before this
// point, as NewClamAVModule does.
ClamAVModule::ClamAVModule(const ModuleContext& context, ClamAVOptions options)
    : section_(*options.section),
      services_(*context.programs, std::move(options.initDir), std::move(options.startBackground)),
      detection_(*context.programs, services_, section_, std::move(options.fallbackRoot)),
      installer_(*context.programs, *context.clock, services_, std::move(options.clamavDirs)),
      metrics_(context.hostname, *context.metrics),
      scans_(*context.programs, *context.clock, *context.monotonic, section_, history_, metrics_,
             std::move(options.container)),
      database_(*context.programs, *context.clock, services_) {}

Result<std::unique_ptr<ClamAVModule>> NewClamAVModule(const ModuleContext& context, ClamAVOptions options) {
  if (options.section == nullptr) return fail("the clamav module needs its configuration section");
  return std::make_unique<ClamAVModule>(context, std::move(options));
}

// Missing tools are logged but do not disable the module, because its install command may supply
// them.
bool ClamAVModule::CanRun() {
  if (!detection_.haveBinaries()) logLine("ClamAV binaries not found; install command will attempt provisioning");
  return true;
}

// ---- module surface ----------------------------------------------------------

ValueMap ClamAVModule::CollectModuleData() {
  ValueMap data{{"installation_status", toValue(detection_.validateInstallation())}, {"config", toValue(section_)}};
  std::vector<ScanResult> results = history_.recentScanResults();
  logf("ClamAV CollectModuleData: have {} scan results to send", results.size());
  // With no results the key is left out rather than sent as an empty list.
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
  // Non-strings keep their place as empty paths, so checkScanPaths judges a list as long as the
  // one given.
  for (const auto& v : list) paths.push_back(v.isString() ? v.asString() : "");
  if (auto st = checkScanPaths(paths); !st) return fail(st.error());
  return paths;
}

Result<Value> ClamAVModule::scanCommand(const ValueMap& args) {
  auto paths = scanPathsArgument(args);
  if (!paths) return fail(paths.error());
  ScanOutcome outcome = scans_.performScan(*paths, "on-demand");
  if (outcome.error) return fail(*outcome.error);
  return toValue(outcome.result);
}

// The handlers capture this, so the table must not be used after the module is gone. When an
// update or installation fails, the caller gets the error alone and the part's map is dropped.
std::optional<CommandTable> ClamAVModule::GetCommands() {
  return CommandTable{
      {"scan", [this](const ValueMap& args) { return scanCommand(args); }},
      {"updateDatabase",
       [this](const ValueMap&) -> Result<Value> {
         MapResult r = database_.updateVirusDatabase();
         if (r.error) return fail(*r.error);
         return Value(std::move(r.map));
       }},
      {"status", [this](const ValueMap&) -> Result<Value> { return toValue(detection_.validateInstallation()); }},
      {"install",
       [this](const ValueMap&) -> Result<Value> {
         MapResult r = installer_.installClamAV();
         if (r.error) return fail(*r.error);
         return Value(std::move(r.map));
       }},
  };
}

Result<Value> ClamAVModule::GetCurrentState() {
  return Value(ValueMap{{"installation_status", toValue(detection_.validateInstallation())},
                        {"config", toValue(section_)},
                        {"enabled", Value(section_.Enabled)}});
}

Status ClamAVModule::ValidateDesiredState(const Value&) { return {}; }

Result<std::optional<ReconciliationResult>> ClamAVModule::ReconcileToDesiredState(const Value&) {
  ReconciliationResult result;
  result.ModuleName = "clamav";
  // Puts an empty change list in place, which is distinct from leaving the field unset.
  result.ChangesApplied.emplace();
  result.Success = true;
  return result;
}

}  // namespace halvora::clamav
