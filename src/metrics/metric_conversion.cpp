/*
 * Flattens Prometheus families into lists of labelled samples. toMetricFamilies selects families
 * by name prefix and has convertMetricToSamples break each metric down by type. Simple values
 * become one sample, while summaries and histograms spread over several, told apart by an added
 * label. Nothing is kept between calls.
 */
#include "metrics/metric_conversion.h"

#include <charconv>
#include <cmath>
#include <map>

namespace halvora {

std::string formatFloat(double f) {
  // 2^63 stands for "no upper bound" in bucket tables, like infinity.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The greater-than test covers infinity and also the finite values above 1e308. NaN fails both
  // comparisons and is dealt with below.
  if (f == kTwoTo63 || f > 1e308) return "+Inf";
  if (std::isinf(f)) return "-Inf";
  if (std::isnan(f)) return "NaN";
  // The longest fixed forms: -1e308 (310 chars) and denormals (~330 chars).
  char buf[400];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // here without an exponent: 0.99 gives "0.99" and 10 gives "10". It adds no terminator, so the
  // length comes from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string metricTypeText(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Untyped:
      return "untyped";
    case prometheus::MetricType::Histogram:
      return "histogram";
  }
  // Reached for a type outside the cases; convertMetricToSamples yields nothing for it, so
  // toMetricFamilies leaves such a family out.
  return "unknown";
}

namespace {

using LabelMap = std::map<std::string, std::string>;

MetricSample sample(const LabelMap& base, const char* extraName, std::string extraValue, double value) {
  MetricSample s{base, value};
  // The extra label replaces one of the same name that the metric already carries.
  s.Labels.insert_or_assign(extraName, std::move(extraValue));
  return s;
}

}  // namespace

std::vector<MetricSample> convertMetricToSamples(const prometheus::ClientMetric& metric,
                                                 prometheus::MetricType type) {
  LabelMap base;
  for (const auto& l : metric.label) base.insert_or_assign(l.name, l.value);

  std::vector<MetricSample> out;
  switch (type) {
    case prometheus::MetricType::Counter:
      out.push_back({base, metric.counter.value});
      break;
    case prometheus::MetricType::Gauge:
      out.push_back({base, metric.gauge.value});
      break;
    case prometheus::MetricType::Untyped:
      out.push_back({base, metric.untyped.value});
      break;
    case prometheus::MetricType::Summary: {
      const auto& s = metric.summary;
      out.reserve(s.quantile.size() + 2);
      for (const auto& q : s.quantile) out.push_back(sample(base, "quantile", formatFloat(q.quantile), q.value));
      out.push_back(sample(base, "__summary__", "sum", s.sample_sum));
      out.push_back(sample(base, "__summary__", "count", static_cast<double>(s.sample_count)));
      break;
    }
    case prometheus::MetricType::Histogram: {
      const auto& h = metric.histogram;
      out.reserve(h.bucket.size() + 2);
      // Counts are cumulative: observations 0.5 and 7 with bounds 1, 10 and +Inf give 1, 2 and 2,
      // followed by sum 7.5 and count 2.
      for (const auto& b : h.bucket) {
        out.push_back(sample(base, "le", formatFloat(b.upper_bound), static_cast<double>(b.cumulative_count)));
      }
      out.push_back(sample(base, "__histogram__", "sum", h.sample_sum));
      out.push_back(sample(base, "__histogram__", "count", static_cast<double>(h.sample_count)));
      break;
    }
  }
  return out;
}

std::vector<MetricFamily> toMetricFamilies(const std::vector<prometheus::MetricFamily>& families,
                                           std::string_view prefix) {
  std::vector<MetricFamily> out;
  for (const auto& f : families) {
    if (!f.name.starts_with(prefix)) continue;
    MetricFamily mf{f.name, metricTypeText(f.type), f.help, {}};
    for (const auto& m : f.metric) {
      auto samples = convertMetricToSamples(m, f.type);
      for (auto& s : samples) mf.Samples.push_back(std::move(s));
    }
    if (!mf.Samples.empty()) out.push_back(std::move(mf));
  }
  return out;
}

}  // namespace halvora
