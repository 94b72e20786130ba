// The answer to a scrape of the metrics endpoint: every family of a registry
// in the Prometheus text exposition format 0.0.4, gzip-compressed when the
// scraper accepts it. Independent of the HTTP server that carries it.
//
// Thread-safe.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace halvora {

class MetricsRegistry;

inline constexpr std::string_view kTextExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The text exposition of the families, in their order.
std::string renderTextExposition(const std::vector<prometheus::MetricFamily>& families);

// Whether an Accept-Encoding header value lets us answer with gzip: "gzip" or
// "*" with the highest weight among them, and that weight above 0.
bool acceptsGzip(std::string_view acceptEncoding);

// The bytes as one gzip member, at a zlib level from 1 (fastest) to 9
// (smallest); 6 is zlib's default.
[[nodiscard]] Result<std::string> gzipCompress(std::string_view data, int level = 6);

// The level scrapes are compressed at. A scrape is a few KiB of repetitive
// text: level 1 comes within a few percent of level 9's size there, and
// on a busy host's 30 KiB scrape within 10% for half the processor time.
inline constexpr int kScrapeGzipLevel = 1;

struct ScrapeResponse {
  int status = 200;
  std::string contentType;
  std::string contentEncoding;  // "" or "gzip"
  std::string body;
};

// Serves scrapes of one registry, plus a second one when given (the health
// metrics), and counts them on the first:
// metrics_handler_requests_total{code} and metrics_handler_requests_in_flight.
class ScrapeHandler {
 public:
  // REQUIRES: the registries outlive the handler.
  explicit ScrapeHandler(MetricsRegistry& registry, MetricsRegistry* beside = nullptr);

  ScrapeResponse Serve(std::string_view acceptEncoding);

 private:
  MetricsRegistry& registry_;
  MetricsRegistry* beside_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Gauge& inFlight_;
};

}  // namespace halvora
