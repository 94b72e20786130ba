/*
 * Wraps module calls as jobs: each reaches its module by name through the registry when it runs,
 * and turns the outcome into log lines and, for the scheduled jobs, a bool. Nothing is kept
 * between runs. The installation check differs in that it looks for clamscan both before and after
 * the call and returns nothing.
 */
#include "agent/runtime/jobs.h"

#include "core/log.h"
#include "core/text.h"
#include "interfaces/log_shipper.h"

namespace halvora {

bool scanClamAV(Registry& registry, const SettingsService& settings) {
  logLine("Triggering scheduled ClamAV scan");
  ValueMap args;
  const auto& paths = settings.config().ClamAV.ScanPaths;
  // With no paths configured the argument is left out altogether, rather than passed as an empty
  // list.
  if (!paths.empty()) args.emplace("paths", Value::strings(paths));
  if (auto r = registry.RunCommand("clamav", "scan", args); !r) {
    logf("Scheduled ClamAV scan failed: {}", r.error().message());
    return false;
  }
  return true;
}

bool updateClamAVDatabase(Registry& registry) {
  logLine("Triggering scheduled ClamAV database update");
  if (auto r = registry.RunCommand("clamav", "updateDatabase"); !r) {
    logf("Scheduled ClamAV database update failed: {}", r.error().message());
    return false;
  }
  return true;
}

bool collectLogs(Registry& registry) {
  logLine("Triggering scheduled log collection and push");
  auto* logs = registry.findAs<LogShipper>("logs");
  if (logs == nullptr) {
    logLine("Logs module not registered or not enabled");
    return true;
  }
  // A failed fetch does not end the job. Collection still runs, and CollectAndPush alone decides
  // the return value.
  if (auto s = logs->FetchWatchedFilesFromServer(); !s) {
    logf("Failed to fetch watched files from server, using local config: {}", s.error().message());
  } else {
    logLine("Successfully fetched watched files configuration from server");
  }
  if (auto s = logs->CollectAndPush(); !s) {
    logf("Log collection/push failed: {}", s.error().message());
    return false;
  }
  logLine("Log collection and push completed successfully");
  logf("Logs metrics: {}", goText(Value(logs->GetMetrics()), true));
  return true;
}

void checkAndInstallClamAV(Registry& registry, ProgramRunner& programs, const Environment& environment) {
  const auto flag = environment.get("AUTO_INSTALL_CLAMAV");
  // Just these two spellings switch the installation off; an unset variable, an empty one or
  // "FALSE" lets the check go on.
  if (flag && (*flag == "false" || *flag == "0")) {
    logLine("ClamAV auto-install disabled via AUTO_INSTALL_CLAMAV environment variable");
    return;
  }
  if (programs.lookPath("clamscan")) {
    logLine("ClamAV binaries detected, skipping installation");
    return;
  }
  logLine("ClamAV binaries not found, initiating auto-install...");
  logLine("Note: Agent runs as root (systemd service), ClamAV installation will proceed with full privileges");
  auto result = registry.RunCommand("clamav", "install");
  if (!result) {
    // Escaped like the result below, so control characters in the message cannot break up the log
    // line.
    logf("WARNING: ClamAV auto-install failed: {}", escapeControls(result.error().message()));
    logLine("ClamAV functionality will be unavailable until manually installed");
    logLine("To install manually, run: halvora_agent run clamav install");
    return;
  }
  logLine("ClamAV auto-install completed successfully");
  // The result carries the package tools' output: one escaped line.
  logf("Install result: {}", escapeControls(goText(*result, true)));
  // A successful command is not taken as proof: the lookup that found nothing above is repeated.
  // Its answer changes only what is logged, so agent start goes on either way.
  if (!programs.lookPath("clamscan")) {
    logLine("WARNING: ClamAV install command completed but binaries not found in PATH");
    logLine("Manual verification required - check system package manager logs");
  } else {
    logLine("ClamAV installation verified - clamscan binary is now available");
    logLine("ClamAV scheduled scans will begin according to the configured schedule");
  }
}

}  // namespace halvora
