#include "agent/metrics_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "support/fd_capture.h"
#include "metrics/metrics_service.h"
#include "support/scrape_helpers.h"

namespace halvora {
namespace {

// A plain listening socket on 127.0.0.1, as another program would hold it.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { release(); }
  int port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A MetricsServer on an ephemeral loopback port, served on a thread.
class Serving {
 public:
  Serving() {
    auto s = MetricsServer::Listen("127.0.0.1", 0);
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Serving() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<MetricsServer> server_;
  std::thread thread_;
};

httplib::Result get(int port, const std::string& path, const std::string& acceptEncoding) {
  httplib::Client c("127.0.0.1", port);
  c.set_decompress(false);
  c.set_connection_timeout(5);
  c.set_read_timeout(10);
  return c.Get(path, {{"Accept-Encoding", acceptEncoding}});
}

TEST(MetricsListenAddress, DefaultsToPort9100OnAllInterfaces) {
  struct Case {
    const char* host;
    int port;
    const char* address;
  } cases[] = {
      {"", 0, ":9100"}, {"", 9100, ":9100"}, {"", 8080, ":8080"}, {"127.0.0.1", 0, "127.0.0.1:9100"}, {"::1", 81, "[::1]:81"},
  };
  for (const auto& c : cases) EXPECT_EQ(metricsListenAddress(c.host, c.port), c.address);
}

TEST(MetricsEndpoint, ServesTheRegistryAsText) {
  GetMetricsService().RecordClamAVScan("", "endpoint-text", "full", "completed");
  Serving s;
  auto r = get(s.port(), "/metrics", "identity");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(r->has_header("Content-Encoding"));
  EXPECT_NE(r->body.find("hostname=\"endpoint-text\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\nprocess_resident_memory_bytes "), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\nmetrics_handler_requests_in_flight "), std::string::npos) << r->body;
}

TEST(MetricsEndpoint, GzipWhenTheScraperAcceptsIt) {
  GetMetricsService().RecordClamAVScan("", "endpoint-gzip", "full", "completed");
  Serving s;
  for (const char* accept : {"gzip", "gzip, deflate, br"}) {
    auto r = get(s.port(), "/metrics", accept);
    ASSERT_TRUE(r) << accept;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip") << accept;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    std::string text = testing::gunzip(r->body);
    EXPECT_NE(text.find("hostname=\"endpoint-gzip\""), std::string::npos) << text;
  }
  auto refused = get(s.port(), "/metrics", "gzip;q=0");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Content-Encoding"));
  EXPECT_NE(refused->body.find("# TYPE "), std::string::npos);
}

TEST(MetricsEndpoint, OnlyServesMetrics) {
  Serving s;
  for (const char* path : {"/debug/vars", "/", "/metrics/x"}) {
    auto r = get(s.port(), path, "identity");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST(MetricsEndpoint, BodyPassesPromtool) {
  if (!testing::havePromtool()) GTEST_SKIP() << "promtool not installed";
  GetMetricsService().RecordClamAVThreat("", "endpoint-promtool", "Eicar \"test\"", "full");
  GetMetricsService().AddFileWatchChanges("", "endpoint-promtool", "/srv/a b", "added", 2);
  Serving s;
  auto r = get(s.port(), "/metrics", "gzip");
  ASSERT_TRUE(r);
  auto check = testing::promtoolCheck(testing::gunzip(r->body));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(MetricsServer, PortTakenFailsWithTheReason) {
  PortHolder plain;
  auto taken = MetricsServer::Listen("127.0.0.1", plain.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(plain.port()) + ": bind: address already in use");

  // Two endpoints must not share a port silently either.
  Serving first;
  auto second = MetricsServer::Listen("127.0.0.1", first.port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
}

TEST(MetricsServer, StopBeforeServeAndBadPorts) {
  auto s = MetricsServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(s);
  (*s)->Stop();
  EXPECT_TRUE((*s)->Serve());  // returns at once
  EXPECT_EQ(MetricsServer::Listen("", 70000).error().message(), "listen tcp :70000: invalid port");
  EXPECT_EQ(MetricsServer::Listen("not-an-ip", 1).error().message(),
            "listen tcp not-an-ip:1: no numeric IP address");
}

const std::regex kLogStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(SetupMetricsServer, DisabledOnlySaysSo) {
  testing::FdCapture err(STDERR_FILENO);
  setupMetricsServer(false, 0, "127.0.0.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string text = err.text();
  err.restore();
  EXPECT_TRUE(std::regex_search(text, kLogStamp)) << text;
  EXPECT_TRUE(text.ends_with(" Metrics endpoint disabled\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(SetupMetricsServer, PortTakenLogsTheFailureAndReturns) {
  PortHolder holder;
  std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  testing::FdCapture err(STDERR_FILENO);
  setupMetricsServer(true, holder.port(), "127.0.0.1");
  bool failed = err.waitFor("Failed to start metrics server: listen tcp " + addr + ": bind: address already in use\n");
  std::string text = err.text();
  err.restore();
  EXPECT_TRUE(failed) << text;
  EXPECT_NE(text.find(" Starting Prometheus metrics server on " + addr + "\n"), std::string::npos) << text;
  EXPECT_LT(text.find("Starting"), text.find("Failed"));
}

TEST(SetupMetricsServer, ServesOnTheGivenPort) {
  int port;
  {
    PortHolder probe;  // a port that was free a moment ago
    port = probe.port();
  }
  testing::FdCapture err(STDERR_FILENO);
  setupMetricsServer(true, port, "127.0.0.1");
  ASSERT_TRUE(err.waitFor("Starting Prometheus metrics server on 127.0.0.1:" + std::to_string(port) + "\n"));
  int status = 0;
  for (int i = 0; i < 200 && status == 0; ++i) {
    auto r = get(port, "/metrics", "identity");
    if (r) {
      status = r->status;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string text = err.text();
  err.restore();
  EXPECT_EQ(status, 200) << text;
  EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvora
