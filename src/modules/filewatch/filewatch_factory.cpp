// The module's ties to the real host and the process-wide metrics, kept apart
// so tests can build the module without them.
#include "metrics/metrics_service.h"
#include "modules/filewatch/filewatch_module.h"

namespace halvora::filewatch {

Dependencies productionDependencies() {
  return Dependencies{
      &systemHostname,
      [](const std::string& hostname, const std::string& watchPath, const std::string& changeType, double count) {
        GetMetricsService().AddFileWatchChanges("", hostname, watchPath, changeType, count);
      },
      &systemClock(),
  };
}

std::unique_ptr<FileWatchModule> NewFileWatchModule(Config section) {
  return NewFileWatchModule(std::move(section), productionDependencies());
}

}  // namespace halvora::filewatch
