/*
 * Runs freshclam at most once per call and reports the outcome as a map of named values. The
 * service is asked first, so that no manual run starts beside an active daemon. Otherwise the
 * program runs under a time and output limit, and its exit status and text decide between success
 * and error.
 */
#include "modules/clamav/database_update.h"

#include "core/log.h"
#include "core/strings.h"
#include "modules/clamav/tool_runs.h"

namespace halvora::clamav {

DatabaseUpdater::DatabaseUpdater(ProgramRunner& programs, Clock& clock, ServiceControl& services)
    : programs_(programs), clock_(clock), services_(services) {}

MapResult DatabaseUpdater::updateVirusDatabase() {
  MapResult out;
  if (services_.isServiceActive("clamav-freshclam")) {
    logLine("ClamAV freshclam daemon is active - skipping manual database update");
    out.map = ValueMap{{"timestamp", Value(clock_.localTime())},
                       {"success", Value(true)},
                       {"skipped", Value(true)},
                       {"message", Value("Database updates are managed by clamav-freshclam daemon")}};
    return out;
  }
  ProcessResult r =
      programs_.run(timed(command("freshclam", {"--verbose", "--stdout"}, Command::Capture::Combined), kUpdateTimeout,
                          kMaxScanOutputBytes));
  out.map = ValueMap{{"timestamp", Value(clock_.localTime())}, {"output", Value(r.out)}, {"success", Value(r.ok())}};
  if (r.ok()) return out;
  const std::string lower = toLower(r.out);
  // Both signs are required: status 2 without such text stays an error. The map already holds
  // success as false from r.ok(), so insert_or_assign is needed to overwrite it.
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

}  // namespace halvora::clamav
