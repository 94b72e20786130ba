// The agent's own counters: file changes in watched trees, ClamAV scans and
// threats, PCI device additions and removals. They live in the process-wide
// metric registry, so the metrics endpoint serves them with the process
// statistics, and GetMetricsSnapshot() turns them into MetricFamily records
// for the server.
//
// Thread-safe: counters may be incremented from any thread; snapshots may run
// side by side. A counter (one combination of label values) comes into being
// at its first increment. Label values that are not valid UTF-8 are recorded
// with U+FFFD in place of the bad bytes, since the exposition format and the
// server records carry UTF-8 only.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dto/metrics.h"

namespace halvora {

class MetricsRegistry;

class MetricsService {
 public:
  // Creates the four counter families on registry (or finds them there when
  // they exist already). REQUIRES: registry outlives the service.
  explicit MetricsService(MetricsRegistry& registry);
  ~MetricsService();
  MetricsService(const MetricsService&) = delete;
  MetricsService& operator=(const MetricsService&) = delete;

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
  // A count that is not above 0 changes nothing and creates no counter.
  void AddFileWatchChanges(const std::string& hostID, const std::string& hostname, const std::string& watchPath,
                           const std::string& changeType, double count);

  // The agent's own families ("halvora_" names) with at least one sample,
  // sorted by name, samples by label values. On a gathering error, writes
  // "Error gathering metrics: <error>" on the console and returns no families.
  std::vector<MetricFamily> GetMetricsSnapshot();

  // The registry the counters live in.
  MetricsRegistry& registry();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_mutex mu_;  // taken for reading by snapshots
};

// The process-wide instance on GetDefaultMetricsRegistry(), created on first
// use (once, also under concurrent first use) and never destroyed.
MetricsService& GetMetricsService();
// Makes the composition root's service the process's (nullptr unbinds).
void BindMetricsService(MetricsService* owned);

}  // namespace halvora
