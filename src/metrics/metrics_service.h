// The agent's own counters: file changes in watched trees, ClamAV scans and
// threats, PCI device additions and removals. They live in the process-wide
// Prometheus registry, so the metrics endpoint serves them with the process
// statistics, and GetMetricsSnapshot() turns them into MetricFamily records
// for the server.
//
// Thread-safe: counters may be incremented from any thread; snapshots may run
// side by side.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dto/metrics.h"

namespace prometheus {
class Registry;
}

namespace halvora {

class MetricsService {
 public:
  // Adds 1 to halvora_clamav_scans_total{host_id, hostname, scan_type, status}.
  void RecordClamAVScan(const std::string& hostID, const std::string& hostname, const std::string& scanType,
                        const std::string& status);
  // Adds 1 to halvora_clamav_threats_total{host_id, hostname, threat_name, scan_type}.
  void RecordClamAVThreat(const std::string& hostID, const std::string& hostname, const std::string& threatName,
                          const std::string& scanType);
  // Adds 1 to halvora_pci_device_changes_total{host_id, hostname, event_type, vendor_id, device_id, device_class}.
  void RecordPCIDeviceChange(const std::string& hostID, const std::string& hostname, const std::string& eventType,
                             const std::string& vendorID, const std::string& deviceID,
                             const std::string& deviceClass);
  // Adds count to halvora_filewatch_changes_total{host_id, hostname, watch_path, change_type}.
  void AddFileWatchChanges(const std::string& hostID, const std::string& hostname, const std::string& watchPath,
                           const std::string& changeType, double count);

  // The agent's own families ("halvora_" names) with at least one sample,
  // sorted by name, samples by label values.
  std::vector<MetricFamily> GetMetricsSnapshot();

  // The process-wide registry the endpoint serves.
  std::shared_ptr<prometheus::Registry> registry();

  struct Impl;
  explicit MetricsService(std::unique_ptr<Impl> impl);
  ~MetricsService();

 private:
  std::unique_ptr<Impl> impl_;
  std::shared_mutex mu_;
};

// The process-wide instance, created on first use (once, also under
// concurrent first use).
MetricsService& GetMetricsService();

}  // namespace halvora
