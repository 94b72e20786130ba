/*
 * Checks how gathered Prometheus families are turned into plain samples, each a set of labels and
 * one value. The tests go from the inside out: the text of numbers and types first, then the
 * samples made from a single metric, and last whole lists of families, which are filtered by a
 * name prefix. A summary or histogram is spread over several samples, told apart by an added
 * label, and tests read them by position, so the order of the samples is part of what is fixed
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/metric_conversion.h"

namespace halvora {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricType;
using Labels = std::map<std::string, std::string>;

// The text is the shortest that reads back as the same double, without an exponent, and the sign
// of negative zero is kept. The literal 9007199254740993 is 2^53 + 1, which a double cannot hold,
// so it is already 9007199254740992 before it is formatted. The largest double below 2^63 is 1024
// less and is still written out in digits.
TEST(FormatFloat, WritesTheShortestPlainDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double f;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1, "1"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {0.005, "0.005"},
      {2.5e-7, "0.00000025"},
      {-3.75, "-3.75"},
      {1e21, "1000000000000000000000"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      // 2^63 and everything past 1e308 read as an open upper bound.
      {9223372036854775808.0, "+Inf"},
      {std::nextafter(9223372036854775808.0, 0.0), "9223372036854774784"},
      {std::nextafter(1e308, inf), "+Inf"},
      {std::numeric_limits<double>::max(), "+Inf"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.f), c.text) << c.text;
}

// The cut to an infinite bound applies on the positive side only: the lowest finite double keeps
// its digits, although its positive counterpart is written as "+Inf". Reading the text back must
// give exactly the same value, down to the smallest denormal.
TEST(FormatFloat, ExtremeFiniteValuesKeepEveryDigitAndReadBack) {
  for (double f : {1e308, -1e308, -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min()}) {
    std::string text = formatFloat(f);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), f) << text;
  }
  // A one followed by 308 zeros; 1e308 itself still lies below the cut to "+Inf".
  EXPECT_EQ(formatFloat(1e308).size(), 309u);
}

TEST(MetricTypeText, NamesEveryTypeAndUnknownOtherwise) {
  EXPECT_EQ(metricTypeText(MetricType::Counter), "counter");
  EXPECT_EQ(metricTypeText(MetricType::Gauge), "gauge");
  EXPECT_EQ(metricTypeText(MetricType::Summary), "summary");
  EXPECT_EQ(metricTypeText(MetricType::Untyped), "untyped");
  EXPECT_EQ(metricTypeText(MetricType::Histogram), "histogram");
  // A value outside the enumeration, which only a cast can produce, must still give a usable text.
  EXPECT_EQ(metricTypeText(static_cast<MetricType>(42)), "unknown");
}

// Builds a metric with labels in the order given and its values left at their defaults; tests fill
// in the part that belongs to the type they convert.
ClientMetric withLabels(std::initializer_list<std::pair<const char*, const char*>> labels) {
  ClientMetric m;
  for (const auto& [n, v] : labels) m.label.push_back({n, v});
  return m;
}

TEST(ConvertMetricToSamples, SingleValueTypesGiveOneSampleWithTheBaseLabels) {
  ClientMetric m = withLabels({{"host_id", ""}, {"scan_type", "full"}});
  // All three values are set, and differently, so reading the wrong field shows: a gauge must give
  // 4, not 3 or 5.
  m.counter.value = 3;
  m.gauge.value = 4;
  m.untyped.value = 5;
  struct Case {
    MetricType type;
    double value;
  } cases[] = {{MetricType::Counter, 3}, {MetricType::Gauge, 4}, {MetricType::Untyped, 5}};
  for (const auto& c : cases) {
    auto s = convertMetricToSamples(m, c.type);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Labels, (Labels{{"host_id", ""}, {"scan_type", "full"}}));
    EXPECT_EQ(s[0].Value, c.value);
  }
  // An unknown type gives no samples at all, though the metric holds values.
  EXPECT_TRUE(convertMetricToSamples(m, static_cast<MetricType>(42)).empty());
}

TEST(ConvertMetricToSamples, SummaryGivesQuantilesThenSumAndCount) {
  ClientMetric m = withLabels({{"job", "x"}});
  m.summary.quantile = {{0.5, 1.25}, {0.9, 2.5}, {0.99, 7}};
  m.summary.sample_sum = 42.5;
  m.summary.sample_count = 17;
  auto s = convertMetricToSamples(m, MetricType::Summary);
  // Three quantiles, then sum and count. The last two have no quantile label and carry __summary__
  // in its place, without which they would share the same label set.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].Labels, (Labels{{"job", "x"}, {"quantile", "0.5"}}));
  EXPECT_EQ(s[0].Value, 1.25);
  EXPECT_EQ(s[1].Labels, (Labels{{"job", "x"}, {"quantile", "0.9"}}));
  EXPECT_EQ(s[2].Labels, (Labels{{"job", "x"}, {"quantile", "0.99"}}));
  EXPECT_EQ(s[2].Value, 7);
  EXPECT_EQ(s[3].Labels, (Labels{{"job", "x"}, {"__summary__", "sum"}}));
  EXPECT_EQ(s[3].Value, 42.5);
  EXPECT_EQ(s[4].Labels, (Labels{{"job", "x"}, {"__summary__", "count"}}));
  EXPECT_EQ(s[4].Value, 17);
}

TEST(ConvertMetricToSamples, HistogramGivesCumulativeBucketsThenSumAndCount) {
  ClientMetric m = withLabels({{"path", "/a"}});
  // Each pair is a count and its upper bound. The counts are cumulative already and must be passed
  // on as they are: 2, 5, 9, 11, where adding them up again would give 2, 7, 16, 27.
  m.histogram.bucket = {{2, 0.005}, {5, 1}, {9, 1e21}, {11, std::numeric_limits<double>::infinity()}};
  m.histogram.sample_sum = 3.5;
  m.histogram.sample_count = 11;
  auto s = convertMetricToSamples(m, MetricType::Histogram);
  // Four buckets, then sum and count, marked with __histogram__ in place of le.
  ASSERT_EQ(s.size(), 6u);
  const char* les[] = {"0.005", "1", "1000000000000000000000", "+Inf"};
  const double counts[] = {2, 5, 9, 11};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i].Labels, (Labels{{"path", "/a"}, {"le", les[i]}})) << i;
    EXPECT_EQ(s[i].Value, counts[i]) << i;
  }
  EXPECT_EQ(s[4].Labels, (Labels{{"path", "/a"}, {"__histogram__", "sum"}}));
  EXPECT_EQ(s[4].Value, 3.5);
  EXPECT_EQ(s[5].Labels, (Labels{{"path", "/a"}, {"__histogram__", "count"}}));
  EXPECT_EQ(s[5].Value, 11);
}

// With no labels and no quantiles, the marker is the only label left to tell the two samples
// apart.
TEST(ConvertMetricToSamples, SummaryWithoutQuantilesStillCarriesSumAndCount) {
  ClientMetric m;
  m.summary.sample_sum = 1;
  m.summary.sample_count = 2;
  auto s = convertMetricToSamples(m, MetricType::Summary);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Labels, (Labels{{"__summary__", "sum"}}));
  EXPECT_EQ(s[1].Labels, (Labels{{"__summary__", "count"}}));
}

// Of four families two remain: one is dropped because it has the prefix but no metrics, the other
// because its name lacks the prefix, though it has a metric. The two metrics of the counter family
// become two samples under a single name, type and help text.
TEST(ToMetricFamilies, KeepsPrefixedFamiliesWithSamplesInOrder) {
  prometheus::MetricFamily own{"halvora_b_total", "b help", MetricType::Counter, {}};
  own.metric.push_back(withLabels({{"k", "1"}}));
  own.metric.push_back(withLabels({{"k", "2"}}));
  own.metric[0].counter.value = 1;
  own.metric[1].counter.value = 2;
  prometheus::MetricFamily library{"process_open_fds", "fds", MetricType::Gauge, {withLabels({})}};
  prometheus::MetricFamily empty{"halvora_a_total", "a", MetricType::Counter, {}};
  prometheus::MetricFamily hist{"halvora_h", "", MetricType::Histogram, {withLabels({})}};

  auto out = toMetricFamilies({empty, own, library, hist}, "halvora_");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "halvora_b_total");
  EXPECT_EQ(out[0].Type, "counter");
  EXPECT_EQ(out[0].Help, "b help");
  ASSERT_EQ(out[0].Samples.size(), 2u);
  EXPECT_EQ(out[0].Samples[0].Value, 1);
  EXPECT_EQ(out[0].Samples[1].Labels, (Labels{{"k", "2"}}));
  // A histogram without buckets still has its sum and count.
  EXPECT_EQ(out[1].Name, "halvora_h");
  EXPECT_EQ(out[1].Type, "histogram");
  EXPECT_EQ(out[1].Help, "");
  EXPECT_EQ(out[1].Samples.size(), 2u);
}

}  // namespace
}  // namespace halvora
