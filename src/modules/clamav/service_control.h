// ServiceControl: the ClamAV services (clamav-daemon, clamav-freshclam) as
// the host runs them: asked through systemctl, enabled and started through
// systemctl, an init script, or as plain background processes where neither
// exists.
//
// Thread-safe: keeps no state between calls.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/program_runner.h"

namespace halvora::clamav {

// Starts a program without waiting for it, standard output and error shared
// with the agent. When it later ends with a failure, onFailure gets the
// failure's text (from another thread). Fails when it cannot be started.
using BackgroundStarter =
    std::function<Status(const Command& command, std::function<void(const Error&)> onFailure)>;

class ServiceControl {
 public:
  // REQUIRES: programs outlives the object.
  ServiceControl(ProgramRunner& programs, std::string initDir, BackgroundStarter startBackground);

  // `systemctl is-active NAME` prints "active".
  bool isServiceActive(const std::string& name);
  // `systemctl is-enabled NAME` prints "enabled".
  bool isServiceEnabled(const std::string& name);

  // With systemctl: enable, then start. Without: the init script under
  // initDir (registered with update-rc.d where present), else clamd or
  // freshclam started in the background.
  [[nodiscard]] Status enableAndStartService(const std::string& name);
  [[nodiscard]] Status startClamdProcess();
  [[nodiscard]] Status startFreshclamDaemon();

 private:
  ProgramRunner& programs_;
  const std::string initDir_;
  const BackgroundStarter startBackground_;
};

}  // namespace halvora::clamav
