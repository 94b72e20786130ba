// The HTTP client's steady time on a fake clock: waits for a free
// connection and the age of idle connections move only when the test says.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/http/http_client.h"
#include "support/fake_clock.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::LocalHttpServer;

const Clock::Instant kStart = Clock::Instant(1000h);

std::unique_ptr<HttpClient> clientOn(Clock& clock, HttpClientOptions o) {
  auto c = HttpClient::create(std::move(o), clock);
  EXPECT_TRUE(c);
  return std::move(*c);
}

HttpRequest get(const std::string& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// Answers /hold only once the test opens the gate (at the latest when the
// fixture goes away, so no thread is left hanging on a failed assertion).
class HeldAnswers : public ::testing::Test {
 protected:
  HeldAnswers() {
    srv.server().Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      ++held;
      opened.wait();
      res.set_content("held", "text/plain");
    });
    srv.server().Get("/quick", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("quick", "text/plain");
    });
    srv.start();
  }
  ~HeldAnswers() override { open(); }

  void open() {
    std::call_once(openOnce, [this] { gate.set_value(); });
  }

  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::once_flag openOnce;
  std::atomic<int> held{0};
  LocalHttpServer srv;
  FakeClock clock{kStart};
};

TEST_F(HeldAnswers, AWaitForAFreeConnectionEndsAtItsDeadlineOnTheClock) {
  HttpClientOptions o;
  o.maxConnsPerHost = 1;
  auto c = clientOn(clock, o);
  Result<HttpResponse> holding = fail("not run");
  std::jthread holder([&] { holding = c->Do(get(srv.url() + "/hold")); });
  ASSERT_TRUE(testing::waitUntil([&] { return held.load() == 1; })) << "the first request reached the server";

  Result<HttpResponse> waited = fail("not run");
  std::jthread waiter([&] { waited = c->Do(get(srv.url() + "/quick", 5s)); });
  clock.waitForDeadline(kStart + 5s);
  clock.advance(4999ms);
  clock.waitForDeadline(kStart + 5s);  // still waiting just before its deadline
  clock.advance(1ms);
  waiter.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Get \"" + srv.url() + "/quick\": timeout waiting for a free connection to the host");

  // A slot freed before the deadline lets the next waiter through.
  Result<HttpResponse> next = fail("not run");
  std::jthread second([&] { next = c->Do(get(srv.url() + "/quick", 5s)); });
  clock.waitForDeadline(clock.now() + 5s);
  open();
  holder.join();
  second.join();
  ASSERT_TRUE(holding) << holding.error().message();
  EXPECT_EQ(holding->body, "held");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "quick");
  EXPECT_EQ(held.load(), 1);
}

TEST(HttpClientClockTest, IdleConnectionsExpireOnTheClock) {
  LocalHttpServer srv;
  std::mutex mu;
  std::vector<int> ports;
  srv.server().Get("/port", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  srv.start();
  FakeClock clock(kStart);
  HttpClientOptions o;
  o.idleConnTimeout = 90s;
  auto c = clientOn(clock, o);
  const HttpRequest req = get(srv.url() + "/port");

  ASSERT_TRUE(c->Do(req));
  clock.advance(90s);
  ASSERT_TRUE(c->Do(req));  // idle exactly as long as allowed: reused
  clock.advance(90s + 1ms);
  ASSERT_TRUE(c->Do(req));  // idle for longer: closed, a new connection
  std::lock_guard lock(mu);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
}

}  // namespace
}  // namespace halvora
