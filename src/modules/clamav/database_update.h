// DatabaseUpdater: brings the signature database up to date with freshclam,
// unless the freshclam service keeps it so already.
//
// Thread-safe: keeps no state between calls.
#pragma once

#include "core/clock.h"
#include "core/program_runner.h"
#include "modules/clamav/clamav_records.h"
#include "modules/clamav/service_control.h"

namespace halvora::clamav {

class DatabaseUpdater {
 public:
  // REQUIRES: programs, clock and services outlive the updater.
  DatabaseUpdater(ProgramRunner& programs, Clock& clock, ServiceControl& services);

  // "already up to date" counts as success. On failure the map is returned
  // beside the error.
  MapResult updateVirusDatabase();

 private:
  ProgramRunner& programs_;
  Clock& clock_;
  ServiceControl& services_;
};

}  // namespace halvora::clamav
