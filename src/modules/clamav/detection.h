// Detection: whether the ClamAV tools are on this host, which version they
// are, whether the daemon runs, and what is known about the signature
// database (in the section's database_path).
//
// Thread-safe: keeps no state between calls.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/program_runner.h"
#include "dto/config/clamav_config.h"
#include "modules/clamav/clamav_records.h"
#include "modules/clamav/service_control.h"

namespace halvora::clamav {

class Detection {
 public:
  // fallbackRoot is prefixed to the tools' standard locations (tests point
  // it at a fixture). REQUIRES: programs, services and section outlive it.
  Detection(ProgramRunner& programs, ServiceControl& services, const ClamAVConfig& section, std::string fallbackRoot);

  // clamscan, clamd and freshclam each on the search path or in one of its
  // standard locations; logs the first one missing.
  bool haveBinaries();
  [[nodiscard]] Result<std::string> getClamAVVersion();
  // Tools, version, the clamav-daemon service and the database.
  InstallationStatus validateInstallation();
  // Nothing when the database directory holds no *.cvd or *.cld files.
  std::optional<DatabaseInfo> getDatabaseInfo();

 private:
  bool findBinary(const std::string& name, const std::string& fallback1, const std::string& fallback2);

  ProgramRunner& programs_;
  ServiceControl& services_;
  const ClamAVConfig& section_;
  const std::string fallbackRoot_;
};

}  // namespace halvora::clamav
