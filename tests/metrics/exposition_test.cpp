/*
 * Checks the way from recorded figures to the answer a metrics scrape gets. The choice of
 * compression and the compressor are tried alone first. After that, figures go through a
 * MetricsService into a registry, and a ScrapeHandler on the same registry gathers and renders
 * them; Serve is called directly, with the Accept-Encoding value as its argument, so no HTTP
 * server is involved. The handler counts its own requests in that registry, so an answer depends
 * on the scrapes before it.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include "metrics/metrics_registry.h"
#include "metrics/metrics_service.h"
#include "metrics/process_collector.h"
#include "support/scrape_helpers.h"

namespace halvora {
namespace {

// A weight above zero is enough, however small: 0.001 accepts and 0.0 refuses. Weights are not
// ranked against other encodings, so gzip at 0.2 is taken even beside br at 1. A weight that is
// not a number counts as a refusal.
TEST(AcceptsGzip, HonoursTheWeights) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0", false},
      {"gzip;q=0.001", true},
      {"br", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", true},
      {"br;q=1, gzip;q=0.2", true},
      {"x-gzip", false},
      {"gzip;q=nonsense", false},
      {" gzip ; q=0.5 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
}

TEST(GzipCompress, RoundTrips) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
  // Empty input must give a complete gzip stream too, not an empty result.
  for (const std::string& in : {std::string(), std::string("x"), text}) {
    auto z = gzipCompress(in);
    ASSERT_TRUE(z);
    // Asserted before the two bytes that open a gzip stream are read by index.
    ASSERT_GE(z->size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
    EXPECT_EQ(testing::gunzip(*z), in);
  }
  // The repetitive text must shrink to less than half at the lowest level as well as at the
  // highest.
  for (int level : {1, kScrapeGzipLevel, 9}) {
    auto z = gzipCompress(text, level);
    ASSERT_TRUE(z) << level;
    EXPECT_LT(z->size(), text.size() / 2) << level;
    EXPECT_EQ(testing::gunzip(*z), text) << level;
  }
  // The compression levels of zlib end at 9, so 10 must come back as a failure instead of a
  // stream.
  EXPECT_FALSE(gzipCompress(text, 10));
}

// A registry like the process-wide one, of its own so counts are predictable.
struct Scraped {
  // Must stay the first member: members are built in the order they are declared, and the service
  // and the handler are both constructed from this registry.
  MetricsRegistry registry;
  MetricsService service{registry};
  ScrapeHandler handler{registry};
  Scraped() { registry.Register(std::make_shared<ProcessCollector>()); }
};

TEST(ScrapeHandler, ServesTheTextFormatAndCountsItself) {
  Scraped s;
  s.service.RecordClamAVScan("", "host-a", "full", "completed");
  auto first = s.handler.Serve("");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(first.contentEncoding, "");
  const auto& b = first.body;
  EXPECT_NE(b.find("# HELP halvora_clamav_scans_total Total number of ClamAV scans completed\n"
                   "# TYPE halvora_clamav_scans_total counter\n"
                   "halvora_clamav_scans_total{host_id=\"\",hostname=\"host-a\",scan_type=\"full\",status=\"completed\"} 1\n"),
            std::string::npos)
      << b;
  // The scrape sees itself in flight; counts by status start at zero.
  EXPECT_NE(b.find("metrics_handler_requests_in_flight 1\n"), std::string::npos) << b;
  EXPECT_NE(b.find("metrics_handler_requests_total{code=\"200\"} 0\n"), std::string::npos) << b;
  EXPECT_NE(b.find("metrics_handler_requests_total{code=\"500\"} 0\n"), std::string::npos) << b;
  // The leading newline ties the match to a sample line; in the HELP and TYPE lines the name
  // follows a space.
  EXPECT_NE(b.find("\nprocess_open_fds "), std::string::npos) << b;
  // Families in name order.
  EXPECT_LT(b.find("halvora_clamav_scans_total"), b.find("metrics_handler_requests_in_flight"));
  EXPECT_LT(b.find("metrics_handler_requests_total"), b.find("process_cpu_seconds_total"));
  // Families without counters are not shown.
  EXPECT_EQ(b.find("halvora_pci_device_changes_total"), std::string::npos);

  // A scrape is counted after its figures were gathered: the first body showed 0 for code 200, and
  // this one shows 1. In flight is 1 again, not 2, because the first request was taken off the
  // gauge when it ended.
  auto second = s.handler.Serve("");
  EXPECT_NE(second.body.find("metrics_handler_requests_total{code=\"200\"} 1\n"), std::string::npos);
  EXPECT_NE(second.body.find("metrics_handler_requests_in_flight 1\n"), std::string::npos);
}

TEST(ScrapeHandler, CompressesOnlyWhenAsked) {
  Scraped s;
  s.service.RecordClamAVThreat("", "h", "Eicar", "quick");
  auto plain = s.handler.Serve("identity");
  auto zipped = s.handler.Serve("gzip");
  EXPECT_EQ(zipped.contentEncoding, "gzip");
  EXPECT_EQ(zipped.contentType, plain.contentType);
  // The unpacked text is searched, not compared with the plain body, since the handler's own
  // request count has moved on between the two scrapes.
  std::string text = testing::gunzip(zipped.body);
  EXPECT_NE(text.find("halvora_clamav_threats_total{host_id=\"\",hostname=\"h\",scan_type=\"quick\",threat_name=\"Eicar\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(s.handler.Serve("gzip;q=0").contentEncoding, "");
}

// A collector whose collection throws, to show that the exception ends up as an answer with its
// message in the body and does not leave Serve.
struct Failing : prometheus::Collectable {
  std::vector<prometheus::MetricFamily> Collect() const override { throw std::runtime_error("boom"); }
};

TEST(ScrapeHandler, GatheringErrorGives500AndIsCounted) {
  Scraped s;
  s.registry.Register(std::make_shared<Failing>());
  auto r = s.handler.Serve("");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "error gathering metrics: collector failed: boom\n");
  // Read straight from the registry's own families: the failing collector is still registered, so
  // a second scrape would only give another 500.
  auto families = s.registry.families().Collect();
  // Starts at -1 so that a missing series is told apart from a counter still at 0.
  double fails = -1;
  for (const auto& f : families) {
    if (f.name != "metrics_handler_requests_total") continue;
    for (const auto& m : f.metric) {
      if (m.label.at(0).value == "500") fails = m.counter.value;
    }
  }
  EXPECT_EQ(fails, 1);
}

TEST(ScrapeHandler, BodyPassesPromtool) {
  if (!testing::havePromtool()) GTEST_SKIP() << "promtool not installed";
  Scraped s;
  s.service.RecordClamAVScan("", "web-1", "full", "completed");
  // A quote, a backslash and a newline have to be escaped in a label value; a raw newline would
  // cut the sample line in two and promtool would reject the body.
  s.service.RecordClamAVThreat("", "web-1", "Quote\"Back\\slash\nNewline", "full");
  // The byte 0xff cannot occur in valid UTF-8, which the text format requires, so it must not
  // reach the body as it is.
  s.service.RecordClamAVThreat("", "web-1", "bad\xff utf8", "full");
  s.service.AddFileWatchChanges("", "web-1", "/etc/ünïcode", "modified", 3);
  s.service.RecordPCIDeviceChange("", "web-1", "added", "8086", "1533", "Unknown");
  auto r = s.handler.Serve("");
  ASSERT_EQ(r.status, 200);
  auto check = testing::promtoolCheck(r.body);
  EXPECT_EQ(check.status, 0) << check.out << check.err << "\n" << r.body;
}

}  // namespace
}  // namespace halvora
