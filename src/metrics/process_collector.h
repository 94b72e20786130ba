// Statistics of the agent process itself (processor time, memory, file
// descriptors, start time), read from /proc on each collection.
//
// Thread-safe: Collect keeps no state between calls.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvora {

// The fields of /proc/<pid>/stat the collector reports, in kernel units.
struct ProcStat {
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  uint64_t startTicks = 0;  // after boot
  uint64_t virtualBytes = 0;
  uint64_t residentPages = 0;
};

// Parses the one line of /proc/<pid>/stat (the command name may hold blanks
// and parentheses).
[[nodiscard]] Result<ProcStat> parseProcStat(std::string_view text);
// The "btime" of /proc/stat: boot time in seconds since the epoch.
[[nodiscard]] Result<uint64_t> parseBootTime(std::string_view text);
// The soft limit of "Max open files" in /proc/<pid>/limits; "unlimited" gives
// 2^64-1.
[[nodiscard]] Result<double> parseMaxOpenFiles(std::string_view text);

struct ProcessCollectorPaths {
  std::string self = "/proc/self";
  std::string stat = "/proc/stat";
};

class ProcessCollector : public prometheus::Collectable {
 public:
  explicit ProcessCollector(ProcessCollectorPaths paths = {});

  // process_cpu_seconds_total, process_open_fds, process_max_fds,
  // process_virtual_memory_bytes, process_resident_memory_bytes,
  // process_start_time_seconds. A figure that cannot be read is left out.
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  ProcessCollectorPaths paths_;
  double ticksPerSecond_;
  double pageSize_;
  Result<uint64_t> bootTime_;  // read once: it does not change while we run
};

}  // namespace halvora
