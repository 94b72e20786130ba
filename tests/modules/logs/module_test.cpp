#include "modules/logs/logs_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/fs.h"
#include "loki_sink.h"
#include "support/captured_output.h"
#include "support/fake_api.h"
#include "support/test_support.h"

namespace halvora::logs {
namespace {

using testing::CapturedOutput;
using testing::TempDir;

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class LogsModuleTest : public ::testing::Test {
 protected:
  LogsModuleTest() {
    config.Enabled = true;
    config.StateFile = dir.file("state/positions.json");
    config.BufferFile = dir.file("state/buffer.json");
    config.MaxBatchSize = 100;
    config.MaxLineLength = 1000;
    config.WatchedFiles = {WatchedFile{logPath, {{"app", "web"}}, std::nullopt}};
  }

  std::unique_ptr<LogsModule> build() {
    LogsDependencies deps;
    deps.api = &api;
    deps.clock = &systemClock();
    deps.hostname = [] { return Result<std::string>("web-1"); };
    deps.loki = [] {
      LokiDependencies d = productionLokiDependencies();
      d.sleep = [](std::chrono::nanoseconds) { return true; };  // no real waits between attempts
      return d;
    };
    auto m = NewLogsModule(SharedLogsConfig{&config, &mutex}, std::move(deps), "host-1");
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  LokiConfig credentials() { return LokiConfig{sink.endpoint(), "agent", "pw"}; }
  std::vector<LogEntry> bufferFile() {
    auto entries = decodeBuffer(testing::readFileOrDie(config.BufferFile));
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<LogEntry>{};
  }
  int64_t savedOffset() {
    auto state = loadFileState(config.StateFile);
    if (!state) return -1;
    auto info = state->GetFileInfo(logPath);
    return info ? info->Offset : -1;
  }

  TempDir dir;
  std::string logPath = dir.file("app.log");
  LogsConfig config;
  std::shared_mutex mutex;
  testing::FakeApi api;
  LokiSink sink;
  CapturedOutput output;
};

TEST_F(LogsModuleTest, WithoutCredentialsEntriesAreBufferedThenDeliveredWhenTheyArrive) {
  auto module = build();
  EXPECT_EQ(module->GetMetrics().size(), 3u) << "no client counters before credentials";
  append(logPath, "a\nb\n");
  auto s = module->CollectAndPush();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "loki not configured, logs buffered");
  EXPECT_NE(output.console().find("Loki credentials not configured, buffering logs\n"), std::string::npos);
  ASSERT_EQ(bufferFile().size(), 2u);
  EXPECT_EQ(modeOf(config.BufferFile), 0600u);
  EXPECT_EQ(modeOf(config.StateFile), 0600u);
  EXPECT_EQ(savedOffset(), 4);

  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  EXPECT_NE(output.console().find("Loki credentials updated and validated (endpoint: " + sink.endpoint() +
                                  ", user: agent)\n"),
            std::string::npos);
  EXPECT_NE(output.console().find("Credentials changed, pushing 2 buffered log entries\n"), std::string::npos);
  EXPECT_EQ(sink.lines(true), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(bufferFile().empty());
  EXPECT_EQ(output.console().find("pw"), std::string::npos) << "the password is never written";
  EXPECT_EQ(config.DefaultLabels.at("job"), "halvora");

  // The same credentials again: a new client, no delivery because of them.
  append(logPath, "c\n");
  ASSERT_TRUE(module->CollectAndPush());
  output.clear();
  append(logPath, "d\n");
  ASSERT_TRUE(module->CollectModuleData().size() > 0);
  {
    // Buffer one entry while the sink refuses, then hand over the same credentials.
    sink.answerAlways(400);
    EXPECT_FALSE(module->CollectAndPush());
    sink.answerAlways(0);
  }
  size_t before = sink.received().size();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  EXPECT_EQ(sink.received().size(), before);
  EXPECT_EQ(output.console().find("Credentials changed"), std::string::npos);

  // An empty password removes the client: collections buffer again.
  LokiConfig empty = credentials();
  empty.Password.clear();
  auto bad = module->UpdateLokiConfig(empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid loki config: loki password is required");
  append(logPath, "e\n");
  EXPECT_EQ(module->CollectAndPush().error().message(), "loki not configured, logs buffered");
  EXPECT_EQ(module->GetMetrics().count("push_total"), 0u);
  EXPECT_EQ(bufferFile().size(), 2u);
}

// At least once: nothing lost, nothing sent twice, also when a delivery of
// buffered entries fails and the new ones then go through.
TEST_F(LogsModuleTest, FailedDeliveriesAreBufferedAndDeliveredLaterExactlyOnce) {
  auto module = build();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  sink.answerAlways(503);
  append(logPath, "1\n2\n");
  auto s = module->CollectAndPush();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to push logs, buffered for retry: failed after 3 retries");
  EXPECT_EQ(module->buffer().Count(), 2u);
  EXPECT_EQ(bufferFile().size(), 2u);

  // The buffered entries fail (a client error) while the new ones go through.
  sink.answerAlways(0);
  sink.answer({400});
  append(logPath, "3\n");
  ASSERT_TRUE(module->CollectAndPush());
  EXPECT_NE(output.console().find("Attempting to push 2 buffered entries\n"), std::string::npos);
  EXPECT_NE(output.console().find("Failed to push buffered logs: non-retryable error"), std::string::npos);
  EXPECT_EQ(module->buffer().Count(), 2u) << "a later success must not drop them";
  EXPECT_EQ(bufferFile().size(), 2u);

  append(logPath, "4\n");
  ASSERT_TRUE(module->CollectAndPush());
  EXPECT_NE(output.console().find("Successfully pushed 2 buffered log entries to Loki\n"), std::string::npos);
  EXPECT_NE(output.console().find("Successfully pushed 1 log entries to Loki\n"), std::string::npos);
  auto delivered = sink.lines(true);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(module->buffer().Count(), 0u);
  EXPECT_TRUE(bufferFile().empty());

  ValueMap metrics = module->GetMetrics();
  EXPECT_EQ(metrics.at("circuit_breaker").asString(), "closed");
  EXPECT_EQ(metrics.count("push_total"), 1u);
}

TEST_F(LogsModuleTest, ServerWatchedFilesAreCheckedAndMerged) {
  auto module = build();
  config.WatchedFiles.push_back(WatchedFile{"/var/log/syslog", {}, false});
  api.onLogsConfig = [] {
    LogsConfigResponseDto answer;
    answer.Enabled = true;
    answer.WatchedFiles = std::vector<WatchedFileDto>{{"/var/log/nginx/access.log", {{"app", "nginx"}}, true},
                                                      {"/etc/shadow", {}, true},
                                                      {"/var/log/syslog", {}, true}};
    return Result<LogsConfigResponseDto>(answer);
  };
  ASSERT_TRUE(module->FetchWatchedFilesFromServer());
  const std::string console = output.console();
  EXPECT_NE(console.find("Warning: Rejecting watched file from server due to validation failure: path: path not in "
                         "allowed directories: /etc/shadow"),
            std::string::npos);
  EXPECT_NE(console.find("Warning: Rejected 1 watched files from server due to validation failures\n"),
            std::string::npos);
  EXPECT_NE(console.find("Updated watched files from server: 3 files\n"), std::string::npos);
  auto files = module->GetConfig().WatchedFiles;
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Path, "/var/log/nginx/access.log");
  EXPECT_EQ(files[1].Path, "/var/log/syslog");
  EXPECT_EQ(files[1].Enabled, std::optional<bool>(true)) << "the server's entry replaces the local one";
  EXPECT_EQ(files[2].Path, logPath);

  api.onLogsConfig = [] { return Result<LogsConfigResponseDto>(LogsConfigResponseDto{false, std::nullopt}); };
  ASSERT_TRUE(module->FetchWatchedFilesFromServer());
  EXPECT_EQ(module->GetConfig().WatchedFiles.size(), 3u);
  EXPECT_NE(output.console().find("Server logs disabled, using local configuration\n"), std::string::npos);

  api.onLogsConfig = [] { return Result<LogsConfigResponseDto>(fail("connection refused")); };
  EXPECT_EQ(module->FetchWatchedFilesFromServer().error().message(),
            "failed to fetch logs config from server: connection refused");

  module->UpdateWatchedFiles({WatchedFile{"/var/log/a.log", {}, std::nullopt}, WatchedFile{"/etc/shadow", {}, {}}});
  ASSERT_EQ(module->GetConfig().WatchedFiles.size(), 1u);
  EXPECT_NE(output.console().find("Updated watched files from server: 1 files\n"), std::string::npos);
}

TEST_F(LogsModuleTest, ServerListsAreBounded) {
  auto module = build();
  std::vector<WatchedFile> many;
  for (size_t i = 0; i <= kMaxServerWatchedFiles; ++i) {
    many.push_back(WatchedFile{"/var/log/halvora-test-" + std::to_string(i) + ".log", {}, std::nullopt});
  }
  module->UpdateWatchedFiles(many);
  EXPECT_EQ(module->GetConfig().WatchedFiles.size(), kMaxServerWatchedFiles);
  EXPECT_NE(output.console().find("validation failure: path: more than 256 watched files\n"), std::string::npos);
}

TEST_F(LogsModuleTest, CollectCommandAdvancesPositionsWithoutDelivering) {
  auto module = build();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  append(logPath, "x\ny\n");
  auto result = module->GetCommands()->at("collect")({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("entries_collected")->asInt(), 2);
  EXPECT_EQ(result->find("entries")->asList().size(), 2u);
  EXPECT_EQ(savedOffset(), 4);
  EXPECT_TRUE(sink.received().empty());
  ASSERT_TRUE(module->CollectAndPush());
  EXPECT_NE(output.console().find("No new log entries to push\n"), std::string::npos);
  EXPECT_TRUE(sink.received().empty());
}

TEST_F(LogsModuleTest, ModuleSurface) {
  config.WatchedFiles.push_back(WatchedFile{"/var/log/off.log", {}, false});
  auto module = build();
  append(logPath, "x\n");
  auto entries = module->CollectNewLogs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Labels->at("app"), "web");
  ValueMap data = module->CollectModuleData();
  EXPECT_EQ(data.at("watched_files").asInt(), 1);
  EXPECT_EQ(data.at("disabled_files").asInt(), 1);
  EXPECT_EQ(data.at("tracked_files").asInt(), 1);
  EXPECT_EQ(data.at("state_file").asString(), config.StateFile);
  EXPECT_EQ(data.at("buffer_count").asInt(), 0);
  auto state = module->GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("watched_files")->asInt(), 2);
  EXPECT_TRUE(state->find("buffer_enabled")->asBool());
  auto reconciled = module->ReconcileToDesiredState(Value());
  ASSERT_TRUE(reconciled && *reconciled);
  EXPECT_TRUE((*reconciled)->Success);
  EXPECT_EQ((*reconciled)->ModuleName, "logs");
}

TEST_F(LogsModuleTest, DamagedFilesAreReportedAndReplaced) {
  dir.write("state/positions.json", "{not json");
  dir.write("state/buffer.json", "{\"entries\": [1, 2");
  auto module = build();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(output.console().find("Warning: corrupted state file, starting fresh: "), std::string::npos);
  EXPECT_NE(output.console().find("Warning: failed to load buffer: failed to unmarshal buffer: "), std::string::npos);
  append(logPath, "again\n");
  EXPECT_FALSE(module->CollectAndPush());
  EXPECT_EQ(bufferFile().size(), 1u);
  EXPECT_EQ(savedOffset(), 6);

  config.MaxBatchSize = -1;
  LogsDependencies deps;
  deps.clock = &systemClock();
  auto refused = NewLogsModule(SharedLogsConfig{&config, &mutex}, deps, "h");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "max_batch_size must not be negative");
}

// The collection job, the exchange's hand-overs and module data meet inside
// the module (ThreadSanitizer checks the locking).
TEST_F(LogsModuleTest, ConcurrentUseKeepsEveryLineOnce) {
  auto module = build();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  api.onLogsConfig = [] {
    LogsConfigResponseDto answer{true, std::vector<WatchedFileDto>{{"/var/log/halvora-test-missing.log", {}, true}}};
    return Result<LogsConfigResponseDto>(answer);
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) append(logPath, "line " + std::to_string(i) + "\n");
    done = true;
  });
  std::thread exchange([&] {
    while (!done) {
      (void)module->FetchWatchedFilesFromServer();
      (void)module->CollectModuleData();
      (void)module->UpdateLokiConfig(credentials());
    }
  });
  while (!done) (void)module->CollectAndPush();
  writer.join();
  exchange.join();
  for (int i = 0; i < 5; ++i) (void)module->CollectAndPush();
  auto lines = sink.lines(true);
  ASSERT_EQ(lines.size(), 300u) << output.console().substr(0, 3000);
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 300u);
}

}  // namespace
}  // namespace halvora::logs
