// The module's production wiring: the process-wide metrics service.
#include "metrics/metrics_service.h"
#include "modules/clamav/clamav_module.h"

namespace halvora::clamav {

// Sets both metrics callbacks before building the module, replacing whatever the caller had put
// there. The lambdas capture nothing and ask for the metrics service on each call, so they keep no
// reference to it between calls.
std::unique_ptr<ClamAVModule> NewClamAVModule(ClamAVOptions options) {
  options.recordScan = [](const std::string& hostID, const std::string& hostname, const std::string& scanType,
                          const std::string& status) {
    GetMetricsService().RecordClamAVScan(hostID, hostname, scanType, status);
  };
  options.recordThreat = [](const std::string& hostID, const std::string& hostname, const std::string& threatName,
                            const std::string& scanType) {
    GetMetricsService().RecordClamAVThreat(hostID, hostname, threatName, scanType);
  };
  return std::make_unique<ClamAVModule>(std::move(options));
}

}  // namespace halvora::clamav
