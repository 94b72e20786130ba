/*
 * Counts agent events in four Prometheus counter families and turns the gathered registry into
 * records for the server. The constructor sets up the families once; each recording method then
 * passes its labels to increment(), which finds or creates the matching counter. A snapshot goes
 * the other way: it gathers the whole registry, then keeps the families with the agent's prefix.
 * The counters belong to the registry, so other readers of that registry see the same numbers.
 */
#include "metrics/metrics_service.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <mutex>

#include "core/log.h"
#include "core/singleton.h"
#include "core/text.h"
#include "metrics/metric_conversion.h"
#include "metrics/metrics_registry.h"

namespace halvora {

// Holds references, not copies: the registry owns the families, so this struct must not be used
// after the registry is gone.
struct MetricsService::Impl {
  MetricsRegistry& registry;
  prometheus::Family<prometheus::Counter>& fileWatchChanges;
  prometheus::Family<prometheus::Counter>& clamAVThreats;
  prometheus::Family<prometheus::Counter>& clamAVScans;
  prometheus::Family<prometheus::Counter>& pciDeviceChanges;
};

namespace {

prometheus::Family<prometheus::Counter>& counterFamily(MetricsRegistry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r.families());
}

// The labels point at the caller's strings to spare a copy, which works because they are read
// before the call returns. Adding a label set that already exists yields the existing counter, so
// two calls with equal labels and by = 1 leave it at 2.
void increment(prometheus::Family<prometheus::Counter>& family,
               std::initializer_list<std::pair<const char*, const std::string*>> labels, double by) {
  prometheus::Labels l;
  // Values that differ only in their invalid bytes can become equal here and then share one
  // counter.
  for (const auto& [name, value] : labels) l.emplace(name, toValidUtf8(*value));
  family.Add(l).Increment(by);
}

}  // namespace

// The initializers follow the field order of Impl: file changes, threats, scans, PCI changes. The
// four families have the same type, so swapping two would still compile but count events under the
// wrong name.
MetricsService::MetricsService(MetricsRegistry& registry)
    : impl_(new Impl{
          registry,
          counterFamily(registry, "halvora_filewatch_changes_total",
                        "Total number of file changes detected in watched directories"),
          counterFamily(registry, "halvora_clamav_threats_total", "Total number of malware threats detected by ClamAV"),
          counterFamily(registry, "halvora_clamav_scans_total", "Total number of ClamAV scans completed"),
          counterFamily(registry, "halvora_pci_device_changes_total",
                        "Total number of PCI device additions or removals"),
      }) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
MetricsService::~MetricsService() = default;

void MetricsService::RecordClamAVScan(const std::string& hostID, const std::string& hostname,
                                      const std::string& scanType, const std::string& status) {
  increment(impl_->clamAVScans,
            {{"host_id", &hostID}, {"hostname", &hostname}, {"scan_type", &scanType}, {"status", &status}}, 1);
}

void MetricsService::RecordClamAVThreat(const std::string& hostID, const std::string& hostname,
                                        const std::string& threatName, const std::string& scanType) {
  increment(impl_->clamAVThreats,
            {{"host_id", &hostID}, {"hostname", &hostname}, {"threat_name", &threatName}, {"scan_type", &scanType}},
            1);
}

void MetricsService::RecordPCIDeviceChange(const std::string& hostID, const std::string& hostname,
                                           const std::string& eventType, const std::string& vendorID,
                                           const std::string& deviceID, const std::string& deviceClass) {
  increment(impl_->pciDeviceChanges,
            {{"host_id", &hostID},
             {"hostname", &hostname},
             {"event_type", &eventType},
             {"vendor_id", &vendorID},
             {"device_id", &deviceID},
             {"device_class", &deviceClass}},
            1);
}

void MetricsService::AddFileWatchChanges(const std::string& hostID, const std::string& hostname,
                                         const std::string& watchPath, const std::string& changeType,
                                         double count) {
  // Also false for NaN. A zero would still create the series.
  if (!(count > 0)) return;
  increment(impl_->fileWatchChanges,
            {{"host_id", &hostID}, {"hostname", &hostname}, {"watch_path", &watchPath}, {"change_type", &changeType}},
            count);
}

std::vector<MetricFamily> MetricsService::GetMetricsSnapshot() {
  // Shared, so snapshots do not block each other. The recording methods do not take mu_, so a
  // snapshot may include some increments made while it runs and miss others.
  std::shared_lock lock(mu_);
  auto families = impl_->registry.Gather();
  if (!families) {
    consolef("Error gathering metrics: {}\n", families.error().message());
    return {};
  }
  // The prefix drops the process statistics, whose names start with "process_".
  return toMetricFamilies(*families, "halvora_");
}

MetricsRegistry& MetricsService::registry() { return impl_->registry; }

namespace {
ProcessInstance<MetricsService> metricsInstance;
}  // namespace

MetricsService& GetMetricsService() {
  return metricsInstance.get([] { return new MetricsService(GetDefaultMetricsRegistry()); });
}

void BindMetricsService(MetricsService* owned) { metricsInstance.bind(owned); }

}  // namespace halvora
