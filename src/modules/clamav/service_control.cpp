/*
 * Queries services through systemctl and starts them by the first means the host offers:
 * systemctl, then an init script, then the program itself for the two ClamAV services. The choice
 * depends on what is present, not on what works, so a failing systemctl is reported and the other
 * ways are not tried.
 */
#include "modules/clamav/service_control.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "modules/clamav/tool_runs.h"

namespace halvora::clamav {

ServiceControl::ServiceControl(ProgramRunner& programs, std::string initDir, BackgroundStarter startBackground)
    : programs_(programs), initDir_(std::move(initDir)), startBackground_(std::move(startBackground)) {}

bool ServiceControl::isServiceActive(const std::string& name) {
  ProcessResult r = programs_.run(timed(command("systemctl", {"is-active", name}), kServiceTimeout));
  // The word must match exactly: a service still "activating" is not active yet, and a failed call
  // counts as not active.
  return r.ok() && trimSpace(r.out) == "active";
}

bool ServiceControl::isServiceEnabled(const std::string& name) {
  ProcessResult r = programs_.run(timed(command("systemctl", {"is-enabled", name}), kServiceTimeout));
  // systemctl also exits with 0 for states such as "static", so the exit status alone would not
  // do.
  return r.ok() && trimSpace(r.out) == "enabled";
}

Status ServiceControl::enableAndStartService(const std::string& name) {
  if (programs_.lookPath("systemctl").has_value()) {
    ProcessResult enable = programs_.run(command("systemctl", {"enable", name}, Command::Capture::Combined));
    // A service that cannot be enabled is not started either.
    if (!enable.ok()) return fail(withOutput("failed to enable " + name + ": ", enable));
    ProcessResult start = programs_.run(command("systemctl", {"start", name}, Command::Capture::Combined));
    if (!start.ok()) return fail(withOutput("failed to start " + name + ": ", start));
    return {};
  }

  const std::string script = joinPath(initDir_, name);
  if (!pathExists(script)) {
    if (name == "clamav-daemon") return startClamdProcess();
    if (name == "clamav-freshclam") return startFreshclamDaemon();
    return fail("no known method to manage service " + name);
  }
  if (programs_.lookPath("update-rc.d").has_value()) {
    ProcessResult reg = programs_.run(command("update-rc.d", {name, "defaults"}));
    // Registration only matters for later boots, so its failure does not stop the start below.
    if (!reg.ok()) logf("Warning: failed to register {} with update-rc.d: {}", name, reg.error->message());
  }
  ProcessResult start = programs_.run(command(script, {"start"}, Command::Capture::Combined));
  if (!start.ok()) {
    return fail(Error::withCause(
        "failed to start " + name + " using init script: " + start.error->message() + ": " + start.out, *start.error));
  }
  return {};
}

Status ServiceControl::startClamdProcess() {
  Command c = command("clamd", {});
  // Success means the process was started; if it exits later, the callback logs that and nothing
  // here starts it again.
  if (auto s = startBackground_(c, [](const Error& e) { logf("clamd exited: {}", e.message()); }); !s) {
    return wrapFail("failed to start clamd", s.error());
  }
  return {};
}

Status ServiceControl::startFreshclamDaemon() {
  // With -d freshclam stays running and repeats its update checks; without it, it would update
  // once and exit.
  Command c = command("freshclam", {"-d"});
  if (auto s = startBackground_(c, [](const Error& e) { logf("freshclam exited: {}", e.message()); }); !s) {
    return wrapFail("failed to start freshclam daemon", s.error());
  }
  return {};
}

}  // namespace halvora::clamav
