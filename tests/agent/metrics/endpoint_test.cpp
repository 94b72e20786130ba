#include "agent/metrics_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "metrics/metrics_service.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/scrape_helpers.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::waitUntil;

const Clock::Instant kStart = Clock::Instant(1000h);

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
  explicit Serving(const MetricsServerLimits& limits = {}, Clock& clock = monotonicClock()) {
    auto s = MetricsServer::Listen("127.0.0.1", 0, limits, nullptr, clock);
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

// A client socket written by hand, for requests no HTTP library would send.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Generous bounds so that a fault hangs a test for seconds, not forever.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect");
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  // False once the server closed or reset the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer: its status line and headers, and a body of Content-Length
  // bytes. Status 0 when the server closed or reset before answering.
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };
  Answer read() {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    a.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (a.head.starts_with("HTTP/1.1 ") && a.head.size() >= 12) a.status = std::stoi(a.head.substr(9, 3));
    size_t length = 0;
    static const std::regex kLength("\r\nContent-Length: *([0-9]+)\r\n", std::regex::icase);
    std::smatch m;
    if (std::regex_search(a.head, m, kLength)) {
      length = std::stoul(m[1]);
    }
    while (buf_.size() < length && fill()) {
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, std::min(length, buf_.size()));
    return a;
  }

  // Whether the server answered, closed or reset, waiting up to `wait`.
  bool serverActed(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  // Whether the server has closed or reset the connection (without answering).
  bool closedByServer() {
    if (!serverActed(std::chrono::milliseconds(0))) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// The port of a socket's local (or with peer, remote) address; 0 when the
// descriptor is no connected or bound inet socket.
int socketPort(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return 0;
}

// The descriptors of this process, the server's included, since the server
// runs in the test.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// Connections the server on the port has accepted and still holds open.
int heldConnections(int serverPort) {
  int n = 0;
  for (int fd : openDescriptors()) {
    if (socketPort(fd, false) == serverPort && socketPort(fd, true) != 0) ++n;
  }
  return n;
}

// The server's end of a client's connection, -1 when it holds none.
int acceptedEnd(const RawClient& client, int serverPort) {
  int clientPort = socketPort(client.fd(), false);
  for (int fd : openDescriptors()) {
    if (fd != client.fd() && socketPort(fd, false) == serverPort && socketPort(fd, true) == clientPort) return fd;
  }
  return -1;
}

// Resident memory of this process in KiB: now, and at its peak since the
// last resetPeakResident().
long residentKiB(const char* field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return 0;
}
long peakResidentKiB() { return residentKiB("VmHWM:"); }
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

const std::string kScrapeRequest = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: identity\r\n\r\n";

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

// Time on the clock since kStart, for messages.
std::string onTheClock(FakeClock& clock) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - kStart).count()) + " ms";
}

TEST(MetricsEndpointHostileClients, SlowHeadersNeitherStarveScrapesNorStayForever) {
  const MetricsServerLimits limits;  // the agent's own
  FakeClock clock(kStart);
  Serving s(limits, clock);
  auto scrape = [&] {
    httplib::Client c("127.0.0.1", s.port());
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    auto r = c.Get("/metrics");
    return r ? r->status : -static_cast<int>(r.error());
  };
  // Two clients send their header a line every 3 s on the clock and never
  // finish it. The lines come at once in real time, well within any
  // per-read timeout: only a deadline on the whole request ends them.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(slow.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  // The listen queue is first in, first out: once a later connection is
  // answered, both slow ones were accepted, with the clock at kStart.
  EXPECT_EQ(scrape(), 200) << "scrape at " << onTheClock(clock);
  const Clock::Instant giveUp = kStart + 40s;
  for (int line = 0; clock.now() < giveUp; ++line) {
    clock.advance(3s);
    clock.waitForSleepers(1);  // the server has cut every request that was due
    const bool due = clock.now() >= kStart + limits.requestDeadline;
    for (auto& c : slow) {
      if (due) {
        EXPECT_TRUE(c->serverActed(30s)) << "a slow request was kept at " << onTheClock(clock);
      } else {
        EXPECT_FALSE(c->serverActed(0ms)) << "a slow request was ended before its deadline, at " << onTheClock(clock);
        EXPECT_TRUE(c->send("X-Slow-" + std::to_string(line) + ": 1\r\n"));
      }
    }
    EXPECT_EQ(scrape(), 200) << "scrape at " << onTheClock(clock);
    if (due) break;
  }
  EXPECT_LT(clock.now(), giveUp) << "slow requests were kept for 40 s";
}

// Nothing else wakes the server here: the cut comes from the deadline alone.
TEST(MetricsEndpointHostileClients, ASilentConnectionIsCutAtItsDeadline) {
  MetricsServerLimits limits;
  limits.requestDeadline = 4s;
  limits.idleTimeoutSeconds = 600;  // the library's own real-time cut stays out of the way
  FakeClock clock(kStart);
  Serving s(limits, clock);
  RawClient c(s.port());
  clock.waitForDeadline(kStart + limits.requestDeadline);  // accepted
  clock.advance(limits.requestDeadline - 1ms);
  clock.waitForSleepers(1);
  EXPECT_FALSE(c.serverActed(0ms)) << "cut before its deadline";
  clock.advance(1ms);
  EXPECT_TRUE(c.serverActed(30s)) << "kept past its deadline";
  EXPECT_TRUE(c.closedByServer());
}

TEST(MetricsEndpointHostileClients, IdleConnectionsCannotFillTheDescriptorTable) {
  Serving s;
  constexpr int kIdle = 200;
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawClient>(s.port()));
  // Each connection ends up held by the server or refused; none may wait
  // unaccepted in the listen queue.
  int held = 0;
  int refused = 0;
  waitUntil(
      [&] {
        refused = static_cast<int>(std::count_if(idle.begin(), idle.end(), [](auto& c) { return c->closedByServer(); }));
        held = heldConnections(s.port());
        return held + refused >= kIdle;
      },
      30s, 50ms);
  EXPECT_LE(held, 64);
  EXPECT_EQ(held + refused, kIdle);

  idle.clear();
  int status = 0;
  waitUntil(
      [&] {
        auto r = get(s.port(), "/metrics", "identity");
        if (r) status = r->status;
        return status == 200;
      },
      30s, 100ms);
  EXPECT_EQ(status, 200) << "no scrape served after the idle clients left";
}

TEST(MetricsEndpointHostileClients, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
  struct Case {
    const char* what;
    unsigned total;
    unsigned perAddress;  // 0: none
    int kept;
  } cases[] = {
      {"in all", 5, 0, 5},
      {"from one address", 64, 3, 3},
  };
  constexpr int kClients = 10;
  for (const auto& c : cases) {
    MetricsServerLimits limits;
    limits.maxConnections = c.total;
    limits.maxConnectionsPerAddress = c.perAddress;
    Serving s(limits);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(s.port()));
    // A kept connection is answered; one beyond the limit is closed
    // unanswered rather than left waiting.
    int answered = 0;
    int closed = 0;
    for (auto& client : clients) {
      (void)client->send(kScrapeRequest);
      int status = client->read().status;
      answered += status == 200;
      closed += status == 0;
    }
    EXPECT_EQ(answered, c.kept) << c.what;
    EXPECT_EQ(closed, kClients - c.kept) << c.what;
    EXPECT_LE(heldConnections(s.port()), c.kept) << c.what;

    // Slots come back when kept clients leave.
    clients.clear();
    int status = 0;
    waitUntil(
        [&] {
          RawClient again(s.port());
          (void)again.send(kScrapeRequest);
          status = again.read().status;
          return status == 200;
        },
        30s, 100ms);
    EXPECT_EQ(status, 200) << c.what << ": no scrape served after the clients left";
  }
}

TEST(MetricsEndpointHostileClients, OversizedRequestHeadersAreRefused) {
  auto request = [](const std::string& path, int lines, size_t valueSize) {
    std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < lines; ++i) r += "X-Filler-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return r + "\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    bool served;
  } cases[] = {
      {"100 header lines", request("/metrics", 99, 20), true},
      {"101 header lines", request("/metrics", 100, 1), false},
      {"one 20 KiB header line", request("/metrics", 1, 20 * 1024), false},
      {"a 20 KiB path", request("/metrics?" + std::string(20 * 1024, 'q'), 0, 0), false},
      {"200,000 header lines", request("/metrics", 200000, 64), false},
      // Served, and the connection closed rather than the body read.
      {"a request body", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789", true},
  };
  Serving s;
  for (const auto& c : cases) {
    RawClient client(s.port());
    resetPeakResident();
    long before = residentKiB();
    // The server may stop reading and close early; what it answered counts.
    (void)client.send(c.request);
    auto answer = client.read();
    if (c.served) {
      EXPECT_EQ(answer.status, 200) << c.what << "\n" << answer.head;
    } else {
      EXPECT_TRUE(answer.status == 0 || (answer.status >= 400 && answer.status < 500)) << c.what << "\n" << answer.head;
    }
    EXPECT_LT(peakResidentKiB() - before, 16 * 1024) << c.what << ": the process grew by that many KiB";
  }
  auto r = get(s.port(), "/metrics", "identity");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(MetricsEndpoint, KeepAliveAnswersAreSentWithoutDelay) {
  MetricsServerLimits limits;  // kept while the test waits for the accept
  limits.idleTimeoutSeconds = 60;
  limits.requestDeadline = 60s;
  Serving s(limits);
  RawClient c(s.port());
  // Without TCP_NODELAY each answer on a reused connection waits for the
  // scraper's delayed acknowledgement. The server runs in this process, so
  // its end of the connection can be asked directly: 1 on, 0 off, -1 when
  // it holds no such connection.
  auto noDelay = [&] {
    int server = acceptedEnd(c, s.port());
    int on = 0;
    socklen_t len = sizeof on;
    if (server < 0 || ::getsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return -1;
    return on != 0 ? 1 : 0;
  };
  // Set on accept, before any answer: not left to the server's own choices
  // about when to send.
  int accepted = -1;
  waitUntil(
      [&] {
        accepted = std::max(accepted, noDelay());
        return accepted == 1;
      },
      10s);
  EXPECT_NE(accepted, -1) << "the connection was not accepted";
  EXPECT_NE(accepted, 0) << "TCP_NODELAY is not on once the connection is accepted";

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(kScrapeRequest));
    auto a = c.read();
    ASSERT_EQ(a.status, 200) << a.head;
    EXPECT_NE(a.body.find("# TYPE "), std::string::npos) << a.body;
  }
  int kept = noDelay();
  ASSERT_NE(kept, -1) << "the connection was not kept alive";
  EXPECT_EQ(kept, 1) << "TCP_NODELAY is off after answers on the kept connection";
}

TEST(MetricsEndpoint, EveryRequestOnAKeptConnectionHasAFullDeadline) {
  MetricsServerLimits limits;
  limits.requestDeadline = 4s;
  FakeClock clock(kStart);
  Serving s(limits, clock);
  RawClient c(s.port());
  // Together the requests take longer than one deadline; a scraper that
  // reuses its connection must not be cut off for that.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      clock.advance(1500ms);
      clock.waitForSleepers(1);  // the server has cut every request that was due
    }
    ASSERT_TRUE(c.send(kScrapeRequest)) << "request " << i;
    EXPECT_EQ(c.read().status, 200) << "request " << i;
  }
}

const std::regex kLogStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(SetupMetricsServer, DisabledOnlySaysSo) {
  testing::CapturedOutput err;
  // Disabled, nothing runs in the background: what it says is said on return.
  EXPECT_EQ(setupMetricsServer(false, 0, "127.0.0.1"), nullptr);
  std::string text = err.log();
  EXPECT_TRUE(std::regex_search(text, kLogStamp)) << text;
  EXPECT_TRUE(text.ends_with(" Metrics endpoint disabled\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(SetupMetricsServer, PortTakenLogsTheFailureAndReturns) {
  PortHolder holder;
  std::string addr = "127.0.0.1:" + std::to_string(holder.port());
  testing::CapturedOutput err;
  auto endpoint = setupMetricsServer(true, holder.port(), "127.0.0.1");
  bool failed = err.waitForLog("Failed to start metrics server: listen tcp " + addr + ": bind: address already in use\n");
  std::string text = err.log();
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
  testing::CapturedOutput err;
  auto endpoint = setupMetricsServer(true, port, "127.0.0.1");
  ASSERT_TRUE(err.waitForLog("Starting Prometheus metrics server on 127.0.0.1:" + std::to_string(port) + "\n"));
  // Listening begins on the endpoint's thread, after the line above.
  int status = 0;
  waitUntil(
      [&] {
        auto r = get(port, "/metrics", "identity");
        if (r) status = r->status;
        return status != 0;
      },
      10s, 20ms);
  std::string text = err.log();
  EXPECT_EQ(status, 200) << text;
  EXPECT_EQ(text.find("Failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvora
