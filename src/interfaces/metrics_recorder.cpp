/*
 * Supplies a metrics sink whose recording calls do nothing, for callers that need a valid recorder
 * but keep no figures, such as a ModuleContext left at its defaults.
 */
#include "interfaces/metrics_recorder.h"

namespace halvora {
namespace {

class DiscardMetrics : public MetricsRecorder {
 public:
  void RecordClamAVScan(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void RecordClamAVThreat(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void RecordPCIDeviceChange(const std::string&, const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::string&) override {}
  void AddFileWatchChanges(const std::string&, const std::string&, const std::string&, const std::string&,
                           double) override {}
};

}  // namespace

MetricsRecorder& discardMetrics() {
  // Built on the first call, so callers that run during static initialisation get a constructed
  // object too.
  static DiscardMetrics discard;
  return discard;
}

}  // namespace halvora
