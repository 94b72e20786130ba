// The narrow interface of the log-shipping module, through which the update
// exchange hands over server state and the scheduled job collects and
// delivers.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "dto/logs.h"

namespace halvora {

class LogShipper {
 public:
  virtual ~LogShipper() = default;
  // Loki credentials from the server state.
  [[nodiscard]] virtual Status UpdateLokiConfig(const LokiConfig& config) = 0;
  // The watched files from the server state.
  virtual void UpdateWatchedFiles(const std::vector<WatchedFile>& files) = 0;
  // Asks the server for the watched-file list.
  [[nodiscard]] virtual Status FetchWatchedFilesFromServer() = 0;
  // Reads new lines and pushes them (with the buffered ones) to Loki.
  [[nodiscard]] virtual Status CollectAndPush() = 0;
  // The module's counters, for the log line after a collection.
  virtual ValueMap GetMetrics() = 0;
};

}  // namespace halvora
