// A MetricsRecorder for module tests: each call goes to the function the
// test set for it; calls without one are dropped.
#pragma once

#include <functional>
#include <string>

#include "interfaces/metrics_recorder.h"

namespace halvora::testing {

class FakeMetrics : public MetricsRecorder {
 public:
  using Labels4 = std::function<void(const std::string&, const std::string&, const std::string&, const std::string&)>;

  Labels4 clamavScan;    // hostID, hostname, scanType, status
  Labels4 clamavThreat;  // hostID, hostname, threatName, scanType
  // hostID, hostname, eventType, vendorID, deviceID, deviceClass
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const std::string&)>
      pciChange;
  // hostID, hostname, watchPath, changeType, count
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&, double)>
      fileWatchChanges;

  void RecordClamAVScan(const std::string& hostID, const std::string& hostname, const std::string& scanType,
                        const std::string& status) override {
    if (clamavScan) clamavScan(hostID, hostname, scanType, status);
  }
  void RecordClamAVThreat(const std::string& hostID, const std::string& hostname, const std::string& threatName,
                          const std::string& scanType) override {
    if (clamavThreat) clamavThreat(hostID, hostname, threatName, scanType);
  }
  void RecordPCIDeviceChange(const std::string& hostID, const std::string& hostname, const std::string& eventType,
                             const std::string& vendorID, const std::string& deviceID,
                             const std::string& deviceClass) override {
    if (pciChange) pciChange(hostID, hostname, eventType, vendorID, deviceID, deviceClass);
  }
  void AddFileWatchChanges(const std::string& hostID, const std::string& hostname, const std::string& watchPath,
                           const std::string& changeType, double count) override {
    if (fileWatchChanges) fileWatchChanges(hostID, hostname, watchPath, changeType, count);
  }
};

}  // namespace halvora::testing
