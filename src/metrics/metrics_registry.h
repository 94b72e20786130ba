// The process-wide metric registry: the families built on it (counters,
// gauges, ...) plus collectors registered beside them, such as the process
// statistics. Both the metrics endpoint and the snapshot for the server
// gather from it.
//
// Thread-safe. Collectors are shared with the registry, which keeps them for
// its lifetime.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace halvora {

class MetricsRegistry {
 public:
  MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Where families are built: prometheus::BuildCounter()...Register(families()).
  // Building a family again with the same name and labels returns the first.
  prometheus::Registry& families() { return *families_; }

  // Adds a collector whose families are gathered with the registry's own.
  // REQUIRES: collector != nullptr.
  void Register(std::shared_ptr<const prometheus::Collectable> collector);

  // Every family with at least one metric, sorted by name; within a family the
  // label pairs sorted by name and the metrics by their label values.
  // Fails when a collector throws or two collectors give the same family name.
  [[nodiscard]] Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  std::shared_ptr<prometheus::Registry> families_;
  mutable std::mutex mu_;  // guards collectors_
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors_;
};

// The process-wide registry, created on first use (once, also under
// concurrent first use) with the process collector registered. Never
// destroyed, so threads still serving at exit can use it.
MetricsRegistry& GetDefaultMetricsRegistry();

// Sorts families by name and, within each, metrics by label values.
void sortFamilies(std::vector<prometheus::MetricFamily>& families);

}  // namespace halvora
