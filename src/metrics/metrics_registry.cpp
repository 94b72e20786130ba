/*
 * Merges the output of several collectors into one sorted list of metric families. The registry's
 * own families sit first in the same list as the added collectors, so Gather treats them alike. It
 * copies that list under the lock, collects unlocked, sorts, and then looks for repeated names.
 * One throwing collector or one repeated name fails the whole gathering.
 */
#include "metrics/metrics_registry.h"

#include <algorithm>
#include <exception>
#include <string>

#include "core/singleton.h"
#include "metrics/process_collector.h"

namespace halvora {

MetricsRegistry::MetricsRegistry() : families_(std::make_shared<prometheus::Registry>()) {
  collectors_.push_back(families_);
}

void MetricsRegistry::Register(std::shared_ptr<const prometheus::Collectable> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

Result<std::vector<prometheus::MetricFamily>> MetricsRegistry::Gather() const {
  std::vector<std::shared_ptr<const prometheus::Collectable>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the pointers keeps the collectors alive and lets Collect run unlocked, so a slow one
    // does not hold up Register.
    collectors = collectors_;
  }
  std::vector<prometheus::MetricFamily> all;
  for (const auto& c : collectors) {
    try {
      auto got = c->Collect();
      for (auto& f : got) {
        if (!f.metric.empty()) all.push_back(std::move(f));
      }
    } catch (const std::exception& e) {
      return fail(std::string("collector failed: ") + e.what());
    }
  }
  sortFamilies(all);
  // Sorting has put equal names side by side, so comparing neighbours is enough to find a repeat.
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].name == all[i - 1].name) {
      return fail("metric family \"" + all[i].name + "\" was collected more than once");
    }
  }
  return all;
}

namespace {

// Compares by position and ignores label names: values (a, b) come before (a, c), and (a) before
// (a, b).
bool labelValuesLess(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  return std::lexicographical_compare(a.label.begin(), a.label.end(), b.label.begin(), b.label.end(),
                                      [](const auto& x, const auto& y) { return x.value < y.value; });
}

}  // namespace

void sortFamilies(std::vector<prometheus::MetricFamily>& families) {
  for (auto& f : families) {
    for (auto& m : f.metric) {
      // Labels are sorted before the metrics because labelValuesLess compares by position and
      // needs the same name order in both.
      std::stable_sort(m.label.begin(), m.label.end(),
                       [](const auto& x, const auto& y) { return x.name < y.name; });
    }
    std::stable_sort(f.metric.begin(), f.metric.end(), labelValuesLess);
  }
  std::stable_sort(families.begin(), families.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
}

namespace {
ProcessInstance<MetricsRegistry> registryInstance;
}  // namespace

MetricsRegistry& GetDefaultMetricsRegistry() {
  return registryInstance.get([] {
    auto* registry = new MetricsRegistry();
    registry->Register(std::make_shared<ProcessCollector>());
    return registry;
  });
}

}  // namespace halvora
