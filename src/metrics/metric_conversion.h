// Turns gathered Prometheus families into the MetricFamily records sent to
// the management server.
//
// Pure functions; thread-safe.
#pragma once

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <string>
#include <string_view>
#include <vector>

#include "dto/metrics.h"

namespace halvora {

// The number text of label values such as "quantile" and "le": "+Inf" for
// 2^63 and anything above 1e308, "-Inf", "NaN", otherwise the shortest
// decimal that reads back as the same number, never with an exponent.
std::string formatFloat(double f);

// "counter", "gauge", "summary", "untyped", "histogram"; "unknown" otherwise.
std::string metricTypeText(prometheus::MetricType type);

// The samples of one metric. Summaries give one sample per quantile (label
// "quantile") then "__summary__"="sum" and "count"; histograms one per bucket
// (label "le", cumulative counts) then "__histogram__"="sum" and "count".
std::vector<MetricSample> convertMetricToSamples(const prometheus::ClientMetric& metric,
                                                 prometheus::MetricType type);

// The families whose name starts with prefix, in the given order, each with
// the samples of its metrics in order; families without samples are left out.
std::vector<MetricFamily> toMetricFamilies(const std::vector<prometheus::MetricFamily>& families,
                                           std::string_view prefix);

}  // namespace halvora
