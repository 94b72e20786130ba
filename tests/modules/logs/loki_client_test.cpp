/*
 * Checks the Loki client from the rules for its configuration down to the body of the request, and
 * the circuit breaker on its own. Fixture ties a client to a local sink, with a clock that stands
 * still, a sleep that only records and a fixed random number, so retries cost no time and their
 * waits can be compared exactly. Tests queue answers in the sink, push entries and then look at
 * the error, the metrics, the console and the requests received. The tests for redirects and
 * refused connections set up their own dependencies, as they need another endpoint.
 */
#include "modules/logs/loki_client.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "loki_sink.h"
#include "modules/logs/circuit_breaker.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/local_http_server.h"

namespace halvora::logs {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::FakeClock;

const TimePoint kNow = TimePoint::fromUnix(1'800'000'000);

// The client holds a pointer to clock, and its sleep writes to waits, so a Fixture has to outlive
// the client it made. The tests declare it first, and locals are destroyed in reverse order.
struct Fixture {
  LokiSink sink;
  FakeClock clock{kNow};
  std::vector<std::chrono::nanoseconds> waits;
  // The job given here does not last: the client writes its own value into this very map when it
  // is created.
  Labels defaults{{"env", "prod"}, {"job", "mine"}};

  std::unique_ptr<LokiClient> client(std::string password = "s3cret") {
    LokiDependencies deps;
    deps.clock = &clock;
    deps.hostname = [] { return Result<std::string>("web-1"); };
    deps.sleep = [this](std::chrono::nanoseconds d) {
      waits.push_back(d);
      return true;
    };
    // A fixed draw gives the same jitter in each run, which makes the waits predictable.
    deps.random = [] { return 0.25; };
    auto c = NewLokiClient(LokiConfig{sink.endpoint(), "agent", std::move(password)}, defaults, std::move(deps));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
};

// Carries the same time as the Fixture's clock, so the client finds it neither in the future nor
// too old and leaves it alone.
LogEntry entry(std::string line, std::string path = "/var/log/app.log", Labels labels = {}) {
  return LogEntry{kNow, std::move(line), std::move(path), std::move(labels)};
}

TEST(LokiConfigRules, InOrder) {
  struct Case {
    LokiConfig config;
    std::string error;
  } cases[] = {
      {{"", "u", "p"}, "loki endpoint is required"},
      {{"ftp://loki", "u", "p"}, "loki endpoint must use HTTP or HTTPS, got: ftp://loki"},
      {{"HTTPS://loki", "u", "p"}, "loki endpoint must use HTTP or HTTPS, got: HTTPS://loki"},
      {{"https://loki", "", "p"}, "loki username is required"},
      {{"https://loki", "u", ""}, "loki password is required"},
      {{"http://loki", "u", "p"}, ""},
  };
  for (const auto& c : cases) {
    auto s = IsValid(c.config);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
  }
  Labels labels;
  // The constructor function applies the same rules and puts its own words before the message, so
  // a client with a bad configuration is never handed out.
  auto c = NewLokiClient(LokiConfig{"ftp://x", "u", "p"}, labels);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "invalid loki config: loki endpoint must use HTTP or HTTPS, got: ftp://x");
}

// Credentials from the server are bounded; the refusal does not echo them.
TEST(LokiConfigRules, OversizedCredentialsAreRefused) {
  const std::string ok = "http://127.0.0.1/push";
  struct Case {
    LokiConfig config;
    std::string message;
  } cases[] = {
      {{"http://" + std::string(kMaxLokiEndpointBytes, 'h'), "u", "p"}, "loki endpoint too long: 4103 bytes (maximum: 4096)"},
      {{ok, std::string(kMaxLokiCredentialBytes + 1, 'u'), "p"}, "loki username too long: 1025 bytes (maximum: 1024)"},
      {{ok, "u", std::string(kMaxLokiCredentialBytes + 1, 'p')}, "loki password too long: 1025 bytes (maximum: 1024)"},
      {{"ftp://x\n2026/01/01 00:00:00 FORGED", "u", "p"},
       "loki endpoint must use HTTP or HTTPS, got: ftp://x\\n2026/01/01 00:00:00 FORGED"},
  };
  // The first endpoint is 7 bytes of scheme plus 4096, which makes the 4103 in its message. In the
  // last case the newline comes back as a backslash and an n, so the text after it cannot pass for
  // a log line of its own.
  for (const auto& c : cases) {
    auto s = IsValid(c.config);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_TRUE(IsValid(LokiConfig{"http://" + std::string(kMaxLokiEndpointBytes - 7, 'h'), "u", "p"}));
}

TEST(LokiConfigRules, DestroyWipesThePassword) {
  LokiConfig c{"https://loki", "u", "secret"};
  c.Destroy();
  // The bytes are overwritten in place and the length stays, so six zero bytes remain, not an
  // empty string.
  EXPECT_EQ(c.Password, std::string(6, '\0'));
}

// Only 200 and 204 of the statuses here count as delivered. 429 and 503 are tried again, up to
// four attempts with the first one included, while 400 and even 201 end the push at once with the
// answer's text in the error.
TEST(LokiClientPush, AnswersDecideSuccessRetryOrGiveUp) {
  struct Case {
    std::vector<int> answers;
    size_t attempts;
    std::string error;  // "" for success
  } cases[] = {
      {{204}, 1, ""},
      {{200}, 1, ""},
      {{400}, 1, "non-retryable error: loki returned status 400: entry out of order"},
      {{201}, 1, "non-retryable error: loki returned status 201: entry out of order"},
      {{429, 429, 429, 429}, 4, "failed after 3 retries"},
      {{503, 503, 503, 503}, 4, "failed after 3 retries"},
      {{503, 429, 204}, 3, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    CapturedOutput output;
    for (int a : c.answers) f.sink.answer({a});
    // One success more than the case needs: a client that went on after it should have stopped
    // would get an answer and show up in the number of requests.
    f.sink.answer({204});
    auto client = f.client();
    std::vector<LogEntry> entries{entry("hello")};
    auto s = client->PushLogsWithRetry(entries, "host-1", DefaultRetryConfig);
    EXPECT_EQ(s ? "" : s.error().message(), c.error);
    EXPECT_EQ(f.sink.received().size(), c.attempts);
    ClientMetrics m = client->GetMetrics();
    EXPECT_EQ(m.PushTotal, 1);
    EXPECT_EQ(m.PushSuccessTotal, c.error.empty() ? 1 : 0);
    // Errors are counted by attempt but pushes by call: 503, 429, 204 is one successful push with
    // two errors.
    EXPECT_EQ(m.PushErrorsTotal, static_cast<int64_t>(c.error.empty() ? c.attempts - 1 : c.attempts));
    EXPECT_GT(m.BytesSentTotal, 0);
    // Only a push that uses all four attempts goes through all three waits.
    if (c.attempts == 4) {
      // u = 0.25: three quarters of 1 s, 2 s and 4 s.
      EXPECT_EQ(f.waits, (std::vector<std::chrono::nanoseconds>{750ms, 1500ms, 3s}));
      const std::string console = output.console();
      for (const char* line : {"Push failed (attempt 1/3), retrying in 750ms: loki returned status ",
                               "Push failed (attempt 2/3), retrying in 1.5s: ",
                               "Push failed (attempt 3/3), retrying in 3s: "}) {
        EXPECT_NE(console.find(line), std::string::npos) << console;
      }
    }
  }
}

// A push is delivered only when the POST itself is answered 2xx: a redirect
// to a page that answers 200 must not count, and the entries stay to be sent.
TEST(LokiClientPush, RedirectIsNotADelivery) {
  testing::LocalHttpServer server;
  // The handlers run on the server's threads while the test reads the counter on its own, hence
  // the atomic.
  std::atomic<int> landed{0};
  for (int status : {301, 302, 303, 307, 308}) {
    server.server().Post("/push/" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("Location", "/landing");
    });
  }
  auto land = [&landed](const httplib::Request&, httplib::Response& res) {
    ++landed;
    res.status = 200;
  };
  // Clients commonly turn a redirected POST into a GET after 301, 302 or 303 and keep it a POST
  // after 307 or 308. The landing page answers both, so following in either way would be counted.
  server.server().Get("/landing", land);
  server.server().Post("/landing", land);
  server.start();
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    LokiDependencies deps;
    FakeClock clock{kNow};
    deps.clock = &clock;
    deps.sleep = [](std::chrono::nanoseconds) { return true; };
    Labels defaults;
    auto client = NewLokiClient(
        LokiConfig{server.url() + "/push/" + std::to_string(status), "agent", "pw"}, defaults, std::move(deps));
    ASSERT_TRUE(client);
    std::vector<LogEntry> entries{entry("kept")};
    auto s = (*client)->PushLogsWithRetry(entries, "h", DefaultRetryConfig);
    ASSERT_FALSE(s);
    // The retry settings allow three more attempts, but a redirect is final after the first. The
    // answer has no body, so nothing follows the last colon.
    EXPECT_EQ(s.error().message(), "non-retryable error: loki returned status " + std::to_string(status) + ": ");
    EXPECT_EQ((*client)->GetMetrics().PushSuccessTotal, 0);
  }
  EXPECT_EQ(landed.load(), 0) << "no redirect is followed";
}

TEST(LokiClientPush, RefusedConnectionIsRetried) {
  Fixture f;
  CapturedOutput output;
  LokiDependencies deps;
  deps.clock = &f.clock;
  deps.sleep = [](std::chrono::nanoseconds) { return true; };
  Labels labels;
  // A port nobody listens on: the sink's, after it is gone.
  std::string endpoint;
  {
    LokiSink gone;
    endpoint = gone.endpoint();
  }
  auto client = NewLokiClient(LokiConfig{endpoint, "u", "p"}, labels, std::move(deps));
  ASSERT_TRUE(client);
  std::vector<LogEntry> entries{entry("x")};
  auto s = (*client)->PushLogsWithRetry(entries, "h", DefaultRetryConfig);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed after 3 retries");
  // The first attempt and its three retries each count as an error, although no answer came back
  // for any of them.
  EXPECT_EQ((*client)->GetMetrics().PushErrorsTotal, 4);
  EXPECT_NE(output.console().find("failed to send request to Loki: "), std::string::npos);
}

TEST(LokiClientPush, RequestCarriesStreamsAuthAndAdjustedStamps) {
  Fixture f;
  CapturedOutput output;
  auto client = f.client();
  EXPECT_EQ(f.defaults.at("job"), "halvora") << "the configured map itself gets job";
  std::vector<LogEntry> entries{
      LogEntry{TimePoint::fromUnix(1'800'000'000 + 2 * 86400), "future", "/var/log/a.log", {}},
      LogEntry{TimePoint::fromUnix(1'800'000'000 - 8 * 86400, 7), "old", "/var/log/a.log", {}},
      entry("bad \xff utf8", "/var/log/b.log", {{"service", "x"}, {"job", "web"}}),
  };
  // Called without the retry layer, so the sink sees one request with all three entries in it.
  ASSERT_TRUE(client->pushLogs(entries, "host-1"));
  // The push changes the caller's own entry: a time two days ahead is replaced by the clock's. The
  // entry that is eight days old only causes a warning and is sent with its own time, down to its
  // 7 nanoseconds.
  EXPECT_EQ(entries[0].Timestamp, kNow);
  EXPECT_NE(output.console().find("Log timestamp in future: "), std::string::npos);
  EXPECT_NE(output.console().find("Log timestamp very old: "), std::string::npos);

  auto received = f.sink.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].authorization, "Basic YWdlbnQ6czNjcmV0");  // agent:s3cret
  EXPECT_EQ(received[0].contentType, "application/json");
  auto body = parseJson(received[0].body);
  ASSERT_TRUE(body);
  const auto& streams = body->find("streams")->asList();
  ASSERT_EQ(streams.size(), 2u);
  // The streams are told apart by file_path, so the test does not depend on their order in the
  // body.
  for (const auto& s : streams) {
    const Value& labels = *s.find("stream");
    const auto& values = s.find("values")->asList();
    if (labels.find("file_path")->asString() == "/var/log/a.log") {
      EXPECT_EQ(labels.find("job")->asString(), "halvora");
      EXPECT_EQ(labels.find("env")->asString(), "prod");
      EXPECT_EQ(labels.find("host_id")->asString(), "host-1");
      EXPECT_EQ(labels.find("hostname")->asString(), "web-1");
      ASSERT_EQ(values.size(), 2u);
      // Times travel as strings of decimal nanoseconds, the first half of each pair; the line is
      // the second.
      EXPECT_EQ(values[0].asList()[0].asString(), std::to_string(kNow.unixNanos()));
      EXPECT_EQ(values[0].asList()[1].asString(), "future");
      EXPECT_EQ(values[1].asList()[0].asString(), std::to_string(TimePoint::fromUnix(1'800'000'000 - 8 * 86400, 7).unixNanos()));
    } else {
      // The entry's own job wins over the one from the defaults, whereas its service label does
      // not reach the stream at all.
      EXPECT_EQ(labels.find("job")->asString(), "web");
      EXPECT_EQ(labels.find("service"), nullptr);
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0].asList()[1].asString(), "bad \xef\xbf\xbd utf8");
    }
  }
}

TEST(LokiClientGrouping, LabelRules) {
  Fixture f;
  CapturedOutput output;
  auto client = f.client();
  Labels many;
  for (int i = 0; i < 7; ++i) many["l" + std::to_string(i)] = "v";
  many["trace_id"] = "t";
  std::vector<LogEntry> entries{entry("1", "/var/log/a.log", {{"x", "1"}}), entry("2", "/var/log/b.log", {}),
                                entry("3", "/var/log/a.log", {{"x", "1"}}), entry("4", "/var/log/c.log", many),
                                entry("5", "/var/log/a.log", {{"x", "2"}, {"user_id", "u"}})};
  auto streams = client->groupByLabels(entries, "h");
  // Five entries make four streams, in the order in which each label set first appears: the first
  // and third entry share one, and the fifth has the same file but x is 2.
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0].Values.size(), 2u) << "same file, same labels: one stream, entry order";
  EXPECT_EQ(streams[0].Values[1].second, "3");
  // The 13 in the warning are the entry's 8 labels, trace_id among them, plus env and job from the
  // defaults and file_path, host_id and hostname. Over the limit just these four stay, and even
  // env is lost.
  EXPECT_EQ(streams[2].Stream, (Labels{{"file_path", "/var/log/c.log"}, {"host_id", "h"}, {"hostname", "web-1"},
                                       {"job", "halvora"}}));
  EXPECT_NE(output.console().find("Warning: Too many labels (13) for log entry, keeping essential labels only\n"),
            std::string::npos);
  EXPECT_EQ(streams[3].Stream.count("user_id"), 0u);
  // The names come out sorted, so the order in which labels were given does not split a stream.
  EXPECT_EQ(createStreamKey({{"b", "2"}, {"a", "1"}}), "a=1,b=2,");
}

TEST(CircuitBreaker, OpensFailsFastAndRecovers) {
  CapturedOutput output;
  FakeClock clock(kNow);
  CircuitBreaker breaker(5, 300s, clock);
  // Counts how often the breaker really runs what it is given, to tell a refused call from one
  // that failed.
  int runs = 0;
  auto failing = [&] {
    ++runs;
    return Status(fail("down"));
  };
  auto working = [&] {
    ++runs;
    return Status();
  };
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(breaker.Call(failing));
  EXPECT_EQ(breaker.GetState(), "closed");
  // The success sets the count back to zero. Otherwise the first failure of the next loop would be
  // the fifth, and the ones after it would be refused and not answer "down".
  ASSERT_TRUE(breaker.Call(working));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(breaker.Call(failing).error().message(), "down");
  EXPECT_EQ(breaker.GetState(), "open");
  EXPECT_NE(output.console().find("Circuit breaker opened after 5 failures\n"), std::string::npos);

  runs = 0;
  // At exactly 300 seconds the breaker still refuses; it takes a moment more before a call is let
  // through.
  clock.advance(300s);
  EXPECT_EQ(breaker.Call(working).error().message(), "circuit breaker is open (failing fast)");
  EXPECT_EQ(runs, 0);
  clock.advance(1s);
  // The trial call is run and fails, yet one failure does not open the breaker again. It stays
  // half-open, and the next success closes it.
  EXPECT_FALSE(breaker.Call(failing));
  EXPECT_EQ(breaker.GetState(), "half-open");
  EXPECT_NE(output.console().find("Circuit breaker transitioning to half-open state\n"), std::string::npos);
  EXPECT_TRUE(breaker.Call(working));
  EXPECT_EQ(breaker.GetState(), "closed");
  EXPECT_NE(output.console().find("Circuit breaker closed after successful call\n"), std::string::npos);

  // Half-open reopens only after five failures counted from the transition.
  for (int i = 0; i < 5; ++i) (void)breaker.Call(failing);
  // Past the timeout, so the first call of the next loop moves the breaker to half-open and is
  // itself the first of the five failures.
  clock.advance(301s);
  for (int i = 0; i < 4; ++i) (void)breaker.Call(failing);
  EXPECT_EQ(breaker.GetState(), "half-open");
  (void)breaker.Call(failing);
  EXPECT_EQ(breaker.GetState(), "open");
}

}  // namespace
}  // namespace halvora::logs
