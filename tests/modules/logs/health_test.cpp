// What the logs module tells the health recorder: entries read, pushed,
// buffered and dropped, failed deliveries by cause and the breaker's state.
#include <gtest/gtest.h>

#include <filesystem>

#include "modules/logs/logs_module.h"
#include "support/captured_output.h"
#include "support/fake_api.h"
#include "support/fake_http_transport.h"
#include "support/recording_health.h"
#include "support/test_support.h"

namespace halvora::logs {
namespace {

using testing::RecordingHealth;

// Owns what a LogsModule works on: the module gets pointers to config, mutex, api and health, and
// its sleep and transport come from here. The fixture must therefore outlive the module, which
// holds as each test keeps it in a local variable.
class LogsHealthTest : public ::testing::Test {
 public:
  LogsHealthTest() {
    config.Enabled = true;
    config.StateFile = dir.file("state/positions.json");
    config.BufferFile = dir.file("state/buffer.json");
    config.MaxBatchSize = 100;
    config.MaxLineLength = 1000;
    config.WatchedFiles = {WatchedFile{logPath, {{"app", "web"}}, std::nullopt}};
  }

  // Builds a module on the production dependencies, with the network and the waits replaced. The
  // transport is shared with the module, so a test may change the answer after the module is
  // built.
  std::unique_ptr<LogsModule> build() {
    ModuleContext context;
    context.hostname = [] { return Result<std::string>("web-1"); };
    LogsOptions options{.section = {&config, &mutex}, .api = &api, .hostID = "host-1"};
    options.loki = [this] {
      LokiDependencies d = productionLokiDependencies();
      d.transport = transport;
      d.sleep = [](std::chrono::nanoseconds) { return true; };  // no real waits between attempts
      return d;
    };
    options.health = &health;
    auto m = NewLogsModule(context, std::move(options));
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  // Sets the answer to all requests until the handler is replaced. The status is captured by value
  // because the handler is called long after this function has returned.
  void answer(long status) {
    transport->handler = [status](const HttpRequest&) {
      return Result<HttpResponse>(testing::httpAnswer(status, "said no"));
    };
  }

  // Declared before logPath, which is made from it; members are initialized in the order of
  // declaration.
  testing::TempDir dir;
  std::string logPath = dir.file("app.log");
  LogsConfig config;
  std::shared_mutex mutex;
  testing::FakeApi api;
  std::shared_ptr<testing::FakeHttpTransport> transport = std::make_shared<testing::FakeHttpTransport>();
  RecordingHealth health;
  testing::CapturedOutput quiet;
};

// In each failing case the two lines go into the buffer whatever the cause, and only the word
// after push_failed differs. One failed delivery is too few to open the breaker, so "circuit
// closed" stands in every row.
TEST_F(LogsHealthTest, DeliveriesByOutcome) {
  struct Case {
    const char* name;
    std::function<void(LogsHealthTest&)> arrange;
    std::vector<std::string> want;
  } cases[] = {
      {"accepted", [](LogsHealthTest& t) { t.answer(204); },
       {"read 2", "circuit closed", "pushed 2", "buffered 0"}},
      {"client error", [](LogsHealthTest& t) { t.answer(401); },
       {"read 2", "circuit closed", "push_failed rejected", "buffered 2"}},
      {"rate limited", [](LogsHealthTest& t) { t.answer(429); },
       {"read 2", "circuit closed", "push_failed rate_limited", "buffered 2"}},
      {"server error", [](LogsHealthTest& t) { t.answer(503); },
       {"read 2", "circuit closed", "push_failed server_error", "buffered 2"}},
      {"no answer",
       [](LogsHealthTest& t) {
         t.transport->handler = [](const HttpRequest&) -> Result<HttpResponse> { return fail("connection refused"); };
       },
       {"read 2", "circuit closed", "push_failed transport", "buffered 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the positions and buffer of the case before; otherwise the new module would load
    // entries that are still buffered and the counts would be off.
    std::filesystem::remove_all(dir.file("state"));
    testing::writeFile(logPath, "");
    c.arrange(*this);
    auto module = build();
    ASSERT_TRUE(module->UpdateLokiConfig(LokiConfig{"http://127.0.0.1:9/push", "agent", "pw"}));
    // The file is there and empty when the module is built, so these two lines are the 2 in "read
    // 2".
    testing::appendToFile(logPath, "a\nb\n");
    // Throws away what building has reported, such as the size of the loaded buffer, so the list
    // holds the events of a single CollectAndPush.
    health.clear();
    (void)module->CollectAndPush();
    EXPECT_EQ(health.events(), c.want);
  }
}

TEST_F(LogsHealthTest, WithoutCredentialsAndWithTheBreakerOpen) {
  auto module = build();
  EXPECT_EQ(health.events(), std::vector<std::string>{"buffered 0"}) << "the loaded buffer is told at once";
  health.clear();
  testing::appendToFile(logPath, "a\n");
  (void)module->CollectAndPush();
  // Without credentials the line is still read and kept for later, and no circuit event is
  // reported.
  EXPECT_EQ(health.events(), (std::vector<std::string>{"read 1", "push_failed not_configured", "buffered 1"}));

  answer(401);
  ASSERT_TRUE(module->UpdateLokiConfig(LokiConfig{"http://127.0.0.1:9/push", "agent", "pw"}));
  // Five failed deliveries open the breaker; the sixth is refused untried.
  for (int i = 0; i < 5; ++i) {
    testing::appendToFile(logPath, "x\n");
    (void)module->CollectAndPush();
  }
  // Only the last event counts here, since rounds before the opening report a closed circuit.
  EXPECT_EQ(health.eventsStarting("circuit ").back(), "circuit open");
  // Noted once the breaker is open, so a single further request would show.
  const size_t requests = transport->requests().size();
  health.clear();
  testing::appendToFile(logPath, "y\n");
  (void)module->CollectAndPush();
  EXPECT_EQ(transport->requests().size(), requests) << "nothing was sent";
  // The buffered entries' delivery and the new one's, both refused untried.
  EXPECT_EQ(health.eventsStarting("push_failed "),
            (std::vector<std::string>{"push_failed circuit_open", "push_failed circuit_open"}));
}

TEST(LogBufferDrops, TheObserverHearsWhatTheBoundsDropped) {
  LogBuffer buffer;
  std::vector<size_t> dropped;
  buffer.setDropObserver([&](size_t n) { dropped.push_back(n); });
  auto entries = [](size_t n, size_t bytes) {
    std::vector<LogEntry> out(n);
    for (auto& e : out) e.Line = std::string(bytes, 'x');
    return out;
  };
  // One-byte lines reach the count bound long before the byte bound, so the first drops can only
  // come from the count.
  ASSERT_TRUE(buffer.Add(entries(kMaxBufferEntries, 1)));
  EXPECT_TRUE(dropped.empty());
  ASSERT_TRUE(buffer.Add(entries(3, 1)));
  EXPECT_EQ(dropped, std::vector<size_t>{3}) << "the count bound drops the three oldest";
  // New entries that alone exceed the byte bound: the old ones go, and the
  // new ones are refused; all of them are lost.
  auto huge = entries(2, static_cast<size_t>(kMaxBufferBytes / 2 + 1));
  EXPECT_FALSE(buffer.Add(std::move(huge)));
  // Each new line is just over half of kMaxBufferBytes, so one would fit but not both. The
  // observer is told once, with the old entries and the two refused ones in one sum.
  EXPECT_EQ(dropped, (std::vector<size_t>{3, kMaxBufferEntries + 2}));
  EXPECT_EQ(buffer.Count(), 0u);
}

}  // namespace
}  // namespace halvora::logs
