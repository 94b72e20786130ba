/*
 * Installs the ClamAV packages with the first package manager found, then prepares the user, the
 * directories and the services, in that order. A failed package step ends the run with both the
 * map and the error filled, while trouble in the later steps is only logged and leaves the outcome
 * a success.
 */
#include "modules/clamav/installer.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "modules/clamav/tool_runs.h"

namespace halvora::clamav {

Installer::Installer(ProgramRunner& programs, Clock& clock, ServiceControl& services,
                     std::vector<std::string> clamavDirs)
    : programs_(programs), clock_(clock), services_(services), clamavDirs_(std::move(clamavDirs)) {}

MapResult Installer::installClamAV() {
  // Held for the whole run, so a second caller waits and then goes through all the steps itself.
  std::lock_guard lock(installMu_);
  MapResult out;
  out.map.emplace("timestamp", Value(clock_.localTime()));

  Command install;
  if (programs_.lookPath("apt-get").has_value()) {
    // Captured so that a failure says why (a held lock, an unreachable mirror).
    ProcessResult update = programs_.run(command("apt-get", {"update"}, Command::Capture::Combined));
    // Returning here leaves the map without a "success" key, which is set only once the package
    // install has run.
    if (!update.ok()) {
      out.map.insert_or_assign("error", Value("Failed to update package lists: " + update.error->message()));
      out.map.insert_or_assign("output", Value(update.out));
      out.error = withOutput("", update);
      return out;
    }
    install = command("apt-get", {"install", "-y", "clamav", "clamav-daemon", "clamav-freshclam", "cpulimit"});
  } else if (programs_.lookPath("yum").has_value()) {
    ProcessResult epel = programs_.run(command("yum", {"install", "-y", "epel-release"}));
    // Only a warning, since the install below can still succeed when the configured repositories
    // already carry the packages.
    if (!epel.ok()) logf("Warning: Failed to install EPEL repository: {}", epel.error->message());
    install = command("yum", {"install", "-y", "clamav", "clamav-daemon", "clamav-update", "cpulimit"});
  } else {
    out.map.insert_or_assign("error", Value("Unsupported package manager"));
    out.error = Error("unsupported package manager");
    return out;
  }

  install.capture = Command::Capture::Combined;
  ProcessResult r = programs_.run(timed(install, kInstallTimeout, 64 * 1024 * 1024));
  out.map.insert_or_assign("output", Value(r.out));
  out.map.insert_or_assign("success", Value(r.ok()));
  if (!r.ok()) {
    out.map.insert_or_assign("error", Value(r.error->message()));
    out.error = withOutput("", r);
    return out;
  }

  // The user comes first because the directories are handed to clamav:clamav, and both come before
  // the services that work in them.
  if (auto s = ensureClamAVUser(); !s) logf("Warning: failed to ensure clamav user: {}", s.error().message());
  if (auto s = ensureClamAVDirectories(); !s) {
    logf("Warning: failed to prepare clamav directories: {}", s.error().message());
  }
  for (const char* service : {"clamav-daemon", "clamav-freshclam"}) {
    if (auto s = services_.enableAndStartService(service); !s) {
      logf("Warning: Failed to enable/start service {}: {}", service, escapeControls(s.error().message()));
    }
  }
  return out;
}

Status Installer::ensureClamAVUser() {
  // id exits with 0 only for a known user, so an existing account is left as it is.
  if (programs_.run(command("id", {"-u", "clamav"})).ok()) return {};
  ProcessResult r = programs_.run(command(
      "useradd", {"--system", "--home", "/var/lib/clamav", "--shell", "/usr/sbin/nologin", "--user-group", "clamav"}));
  if (!r.ok()) return fail(*r.error);
  return {};
}

Status Installer::ensureClamAVDirectories() {
  for (const auto& dir : clamavDirs_) {
    // A directory that cannot be made ends the loop and leaves the later ones untouched, while a
    // failed chown moves on to the next.
    if (auto s = mkdirAll(dir, 0755); !s) return s;
    ProcessResult r = programs_.run(command("chown", {"-R", "clamav:clamav", dir}));
    if (!r.ok()) logf("Warning: failed to set ownership for {}: {}", dir, r.error->message());
  }
  return {};
}

}  // namespace halvora::clamav
