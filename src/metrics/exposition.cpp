/*
 * Turns a registry's families into the answer to a scrape. ScrapeHandler::Serve gathers them,
 * merges in the second registry when there is one, renders the text, and compresses it if
 * acceptsGzip agrees. A failed gather from either registry becomes a plain-text 500, whereas
 * failed compression only means that the body goes out uncompressed. The handler's own two metrics
 * live in the first registry, so they appear in the output they describe.
 */
#include "metrics/exposition.h"

#include <prometheus/text_serializer.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <sstream>

#include "core/strings.h"
#include "metrics/metrics_registry.h"

namespace halvora {

std::string renderTextExposition(const std::vector<prometheus::MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

namespace {

// The weight of one coding ("gzip;q=0.5"): 1 without q, -1 when unreadable.
double weightOf(std::string_view params) {
  double q = 1;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    if (eq == std::string_view::npos || !equalFold(trimBlanks(p.substr(0, eq)), "q")) continue;
    std::string v(trimBlanks(p.substr(eq + 1)));
    char* end = nullptr;
    q = std::strtod(v.c_str(), &end);
    // strtod stops at the first character it cannot use, so the end check rejects "0.5x";
    // emptiness is tested separately because an empty string would pass that check. The negated
    // range test also catches NaN.
    if (v.empty() || end != v.c_str() + v.size() || !(q >= 0 && q <= 1)) return -1;
  }
  return q;
}

}  // namespace

bool acceptsGzip(std::string_view header) {
  double best = -1;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimBlanks(item.substr(0, semi));
    if (!equalFold(coding, "gzip") && coding != "*") continue;
    double q = weightOf(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    // An unreadable weight of -1 cannot beat the initial -1, so such an item is ignored:
    // "gzip;q=x, *;q=0.5" gives 0.5 and gzip is allowed, while "gzip;q=0" gives 0 and it is not.
    if (q > best) best = q;
  }
  return best > 0;
}

Result<std::string> gzipCompress(std::string_view data, int level) {
  z_stream zs{};
  // zlib's default window and hash sizes take about 256 KiB per stream, and
  // setting them up costs several times more than compressing a scrape of a
  // few KiB. A window just larger than the input (and a hash to match) finds
  // the same matches.
  int windowBits = std::clamp(static_cast<int>(std::bit_width(data.size())), 9, 15);
  // 3000 bytes need 12 bits, which gives a 4 KiB window and memLevel 5; an empty input is raised
  // to 9 bits and gets memLevel 2.
  int memLevel = std::clamp(windowBits - 7, 1, 8);
  // + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, level, Z_DEFLATED, windowBits + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("gzip: cannot initialise compressor");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call is enough because the output buffer has deflateBound's worst-case size, so anything
  // but Z_STREAM_END is a failure. deflateEnd must run on both outcomes, or zlib's state leaks.
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return fail("gzip: compression failed");
  return out;
}

ScrapeHandler::ScrapeHandler(MetricsRegistry& registry, MetricsRegistry* beside)
    : registry_(registry),
      beside_(beside),
      requests_(prometheus::BuildCounter()
                    .Name("metrics_handler_requests_total")
                    .Help("Scrapes of the metrics endpoint by HTTP status code.")
                    .Register(registry.families())),
      inFlight_(prometheus::BuildGauge()
                    .Name("metrics_handler_requests_in_flight")
                    .Help("Scrapes of the metrics endpoint being served right now.")
                    .Register(registry.families())
                    .Add({})) {
  // Present from the start, so a dashboard sees zeros rather than nothing.
  requests_.Add({{"code", "200"}});
  requests_.Add({{"code", "500"}});
}

ScrapeResponse ScrapeHandler::Serve(std::string_view acceptEncoding) {
  // Raised before gathering, so a scrape counts itself as in flight. The counter by code rises
  // only after rendering, so this scrape shows up there in a later one.
  inFlight_.Increment();
  ScrapeResponse r;
  auto families = registry_.Gather();
  if (families && beside_ != nullptr) {
    auto more = beside_->Gather();
    if (more) {
      families->insert(families->end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      // The second registry's families were appended at the end, so the joined list has to be
      // sorted as a whole.
      sortFamilies(*families);
    } else {
      families = fail(more.error());
    }
  }
  if (families) {
    r.status = 200;
    r.contentType = kTextExpositionContentType;
    r.body = renderTextExposition(*families);
  } else {
    r.status = 500;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "error gathering metrics: " + families.error().message() + "\n";
  }
  if (acceptsGzip(acceptEncoding)) {
    if (auto z = gzipCompress(r.body, kScrapeGzipLevel)) {
      r.body = std::move(*z);
      r.contentEncoding = "gzip";
    }
  }
  requests_.Add({{"code", std::to_string(r.status)}}).Increment();
  inFlight_.Decrement();
  return r;
}

}  // namespace halvora
