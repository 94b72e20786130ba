// ClamAVModule: the "clamav" module, a thin face over its parts: detection
// (tools, version, database), service control, installation through the
// package manager, scans (throttled on a host, plain in a container) with
// their history of the last ten successful results and their metrics, and
// database updates. It reads its section of the settings tree, which is
// fixed after loading.
//
// Thread-safe as its parts are: detection, services and updates keep no
// state; the history has its own lock, never held while a program runs;
// installations take turns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "dto/config/clamav_config.h"
#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "modules/clamav/clamav_records.h"
#include "modules/clamav/database_update.h"
#include "modules/clamav/detection.h"
#include "modules/clamav/installer.h"
#include "modules/clamav/scan_history.h"
#include "modules/clamav/scan_metrics.h"
#include "modules/clamav/scan_runner.h"
#include "modules/clamav/service_control.h"

namespace halvora::clamav {

// What the clamav module is built with besides the context.
struct ClamAVOptions {
  // The settings tree's section; must outlive the module.
  const ClamAVConfig* section = nullptr;
  BackgroundStarter startBackground = &startInBackground;
  // Host paths; tests point them at fixture directories.
  std::string fallbackRoot{};  // prefixed to the programs' fallback locations
  ContainerSigns container{};
  std::string initDir = "/etc/init.d";
  std::vector<std::string> clamavDirs = {"/var/lib/clamav", "/var/run/clamav"};
};

class ClamAVModule : public ModuleInterface {
 public:
  // Uses the context's programs, clocks (the wall clock for stamps, the
  // monotonic one for durations), host name and metrics.
  // REQUIRES: options.section is set.
  ClamAVModule(const ModuleContext& context, ClamAVOptions options);

  bool CanRun() override;
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "clamav"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  // The parts.
  Detection& detection() { return detection_; }
  ServiceControl& services() { return services_; }
  Installer& installer() { return installer_; }
  ScanRunner& scans() { return scans_; }
  const ScanHistory& history() const { return history_; }
  DatabaseUpdater& database() { return database_; }
  const ClamAVConfig& config() const { return section_; }

 private:
  [[nodiscard]] Result<Value> scanCommand(const ValueMap& args);

  const ClamAVConfig& section_;
  ServiceControl services_;
  Detection detection_;
  Installer installer_;
  ScanHistory history_;
  ScanMetrics metrics_;
  ScanRunner scans_;
  DatabaseUpdater database_;
};

// The "paths" argument of the "scan" command: its elements (non-strings as
// empty paths) when it is a list, else the single path "/". Fails beyond the
// bounds of scan_command.h.
[[nodiscard]] Result<std::vector<std::string>> scanPathsArgument(const ValueMap& args);

// Fails without a section.
[[nodiscard]] Result<std::unique_ptr<ClamAVModule>> NewClamAVModule(const ModuleContext& context,
                                                                   ClamAVOptions options);

}  // namespace halvora::clamav
