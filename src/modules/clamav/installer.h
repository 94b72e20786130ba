// Installer: puts the ClamAV tools on the host through its package manager
// (apt-get, else yum), then makes sure of the clamav user, its directories
// and the two services.
//
// Thread-safe: installations take turns.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/program_runner.h"
#include "modules/clamav/clamav_records.h"
#include "modules/clamav/service_control.h"

namespace halvora::clamav {

class Installer {
 public:
  // clamavDirs are made and given to the clamav user. REQUIRES: programs,
  // clock and services outlive the installer.
  Installer(ProgramRunner& programs, Clock& clock, ServiceControl& services, std::vector<std::string> clamavDirs);

  // On failure the map is returned beside the error. The steps after the
  // package install only warn.
  MapResult installClamAV();
  [[nodiscard]] Status ensureClamAVUser();
  [[nodiscard]] Status ensureClamAVDirectories();

 private:
  ProgramRunner& programs_;
  Clock& clock_;
  ServiceControl& services_;
  const std::vector<std::string> clamavDirs_;
  std::mutex installMu_;  // one installation at a time
};

}  // namespace halvora::clamav
