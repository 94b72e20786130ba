// MetricsRecorder: where modules count what they saw (scans, threats, device
// and file changes). Production forwards to the metrics service; tests keep
// what they are given. Label values are passed as the metric families name
// them; an empty host id is allowed.
//
// Thread safety: implementations must accept calls from any thread.
#pragma once

#include <string>

namespace halvora {

class MetricsRecorder {
 public:
  virtual ~MetricsRecorder() = default;

  virtual void RecordClamAVScan(const std::string& hostID, const std::string& hostname, const std::string& scanType,
                                const std::string& status) = 0;
  virtual void RecordClamAVThreat(const std::string& hostID, const std::string& hostname,
                                  const std::string& threatName, const std::string& scanType) = 0;
  virtual void RecordPCIDeviceChange(const std::string& hostID, const std::string& hostname,
                                     const std::string& eventType, const std::string& vendorID,
                                     const std::string& deviceID, const std::string& deviceClass) = 0;
  virtual void AddFileWatchChanges(const std::string& hostID, const std::string& hostname,
                                   const std::string& watchPath, const std::string& changeType, double count) = 0;
};

// A recorder that drops everything, for the life of the process.
MetricsRecorder& discardMetrics();

}  // namespace halvora
