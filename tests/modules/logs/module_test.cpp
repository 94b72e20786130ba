/*
 * Drives the log module through its public calls and checks what it leaves behind: requests at a
 * push endpoint, the saved positions, the buffer file and the console text. A test sets up the
 * shared configuration, builds the module on it, appends lines to a watched file and triggers a
 * collection. The lines then either reach the endpoint or wait in the buffer, while the position
 * file records how far the file was read. Several tests replace the endpoint with a transport
 * whose handler runs inside the push, so they can inspect the module while a delivery is pending.
 * Configuration that the module reads at construction has to be set before the build step.
 */
#include "modules/logs/logs_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "core/fs.h"
#include "loki_sink.h"
#include "support/captured_output.h"
#include "support/fake_api.h"
#include "support/fake_http_transport.h"
#include "support/test_support.h"

namespace halvora::logs {
namespace {

using testing::CapturedOutput;
using testing::appendToFile;
using testing::TempDir;

// Only the permission bits are kept, so the result compares directly with 0600. A file that cannot
// be examined gives 0, which makes such a comparison fail instead of passing by accident.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The module gets pointers to config, mutex and api, so it must not outlive the fixture. Tests
// hold it in a local variable, which is destroyed before these members are.
class LogsModuleTest : public ::testing::Test {
 protected:
  LogsModuleTest() {
    config.Enabled = true;
    config.StateFile = dir.file("state/positions.json");
    config.BufferFile = dir.file("state/buffer.json");
    config.MaxBatchSize = 100;
    config.MaxLineLength = 1000;
    // The third field is the enabled flag. Left unset it counts as enabled, which ModuleSurface
    // shows by counting this file as watched and only the explicit false as disabled.
    config.WatchedFiles = {WatchedFile{logPath, {{"app", "web"}}, std::nullopt}};
  }

  // Builds the module from the fixture's current state, so files and settings prepared by a test
  // must be in place before this call. A failed build is recorded as a test failure and returns
  // null.
  std::unique_ptr<LogsModule> build() {
    ModuleContext context;
    context.hostname = [] { return Result<std::string>("web-1"); };
    LogsOptions options{.section = {&config, &mutex}, .api = &api, .hostID = "host-1"};
    // The factory makes a fresh set of dependencies on each call, so a client created later by a
    // credentials change also runs without waits.
    options.loki = [] {
      LokiDependencies d = productionLokiDependencies();
      d.sleep = [](std::chrono::nanoseconds) { return true; };  // no real waits between attempts
      return d;
    };
    auto m = NewLogsModule(context, std::move(options));
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  LokiConfig credentials() { return LokiConfig{sink.endpoint(), "agent", "pw"}; }
  // Reads the entries back from disk, not from the module's memory, so tests can tell whether the
  // buffer was really persisted.
  std::vector<LogEntry> bufferFile() {
    auto entries = decodeBuffer(testing::readFileOrDie(config.BufferFile));
    EXPECT_TRUE(entries);
    return entries ? *entries : std::vector<LogEntry>{};
  }
  // Gives -1 both when the state file cannot be loaded and when it has no record for the log. That
  // keeps "no position saved" distinct from a saved offset of 0.
  int64_t savedOffset() {
    auto state = loadFileState(config.StateFile);
    if (!state) return -1;
    auto info = state->GetFileInfo(logPath);
    return info ? info->Offset : -1;
  }

  // The order of these members matters: logPath is initialized from dir, so dir must be declared
  // first.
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
  appendToFile(logPath, "a\nb\n");
  auto s = module->CollectAndPush();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "loki not configured, logs buffered");
  EXPECT_NE(output.console().find("Loki credentials not configured, buffering logs\n"), std::string::npos);
  ASSERT_EQ(bufferFile().size(), 2u);
  EXPECT_EQ(modeOf(config.BufferFile), 0600u);
  EXPECT_EQ(modeOf(config.StateFile), 0600u);
  // "a\nb\n" is 4 bytes. The position may move past both lines although nothing was delivered,
  // because the buffer file now holds them.
  EXPECT_EQ(savedOffset(), 4);

  // New credentials deliver the buffer within this call; no collection runs in between.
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
  appendToFile(logPath, "c\n");
  // This delivery empties the way for the next step: "c" is accepted, so the only entry buffered
  // below is "d".
  ASSERT_TRUE(module->CollectAndPush());
  output.clear();
  appendToFile(logPath, "d\n");
  ASSERT_TRUE(module->CollectModuleData().size() > 0);
  {
    // Buffer one entry while the sink refuses, then hand over the same credentials.
    sink.answerAlways(400);
    // The refused push leaves "d" in the buffer, so the repeated credentials below have something
    // they could deliver.
    EXPECT_FALSE(module->CollectAndPush());
    sink.answerAlways(0);
  }
  // The refused request was recorded by the sink too, so the count is taken after it and any
  // further request would show.
  size_t before = sink.received().size();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  EXPECT_EQ(sink.received().size(), before);
  EXPECT_EQ(output.console().find("Credentials changed"), std::string::npos);

  // An empty password removes the client: collections buffer again.
  LokiConfig empty = credentials();
  // Validation fails, yet the call still has an effect: the earlier client is dropped, as the
  // buffering and the missing push_total metric below confirm.
  empty.Password.clear();
  auto bad = module->UpdateLokiConfig(empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid loki config: loki password is required");
  appendToFile(logPath, "e\n");
  EXPECT_EQ(module->CollectAndPush().error().message(), "loki not configured, logs buffered");
  EXPECT_EQ(module->GetMetrics().count("push_total"), 0u);
  // The two entries are "d", refused earlier, and "e", collected without a client.
  EXPECT_EQ(bufferFile().size(), 2u);
}

// At least once: nothing lost, nothing sent twice, also when a delivery of
// buffered entries fails and the new ones then go through.
TEST_F(LogsModuleTest, FailedDeliveriesAreBufferedAndDeliveredLaterExactlyOnce) {
  auto module = build();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  // A 503 is retried, so the push gives up only after its retries are used up; a 400, used further
  // down, is not retried.
  sink.answerAlways(503);
  appendToFile(logPath, "1\n2\n");
  auto s = module->CollectAndPush();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to push logs, buffered for retry: failed after 3 retries");
  // Memory and disk are checked separately, since both must hold the two entries for a later
  // delivery or a restart.
  EXPECT_EQ(module->buffer().Count(), 2u);
  EXPECT_EQ(bufferFile().size(), 2u);

  // The buffered entries fail (a client error) while the new ones go through.
  sink.answerAlways(0);
  // Queued statuses take precedence over the standing one. The buffered entries are pushed before
  // new ones, so the single 400 hits "1" and "2", and "3" then gets 204.
  sink.answer({400});
  appendToFile(logPath, "3\n");
  // The call reports the outcome of the new entries: it succeeds although the buffered ones were
  // refused in the same run.
  ASSERT_TRUE(module->CollectAndPush());
  EXPECT_NE(output.console().find("Attempting to push 2 buffered entries\n"), std::string::npos);
  EXPECT_NE(output.console().find("Failed to push buffered logs: non-retryable error"), std::string::npos);
  EXPECT_EQ(module->buffer().Count(), 2u) << "a later success must not drop them";
  EXPECT_EQ(bufferFile().size(), 2u);

  // This run delivers the buffer first and then the new line, hence the two success messages with
  // counts 2 and 1.
  appendToFile(logPath, "4\n");
  ASSERT_TRUE(module->CollectAndPush());
  EXPECT_NE(output.console().find("Successfully pushed 2 buffered log entries to Loki\n"), std::string::npos);
  EXPECT_NE(output.console().find("Successfully pushed 1 log entries to Loki\n"), std::string::npos);
  auto delivered = sink.lines(true);
  // Entries were accepted in the order 3, then 1 and 2, then 4, so sorting is needed before
  // comparing. Duplicates survive the sort, so a line accepted twice would still fail the
  // comparison.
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
  // Listed locally as disabled, so that the server's enabled entry for the same path conflicts
  // with it.
  config.WatchedFiles.push_back(WatchedFile{"/var/log/syslog", {}, false});
  api.onLogsConfig = [] {
    LogsConfigResponseDto answer;
    answer.Enabled = true;
    answer.WatchedFiles = std::vector<WatchedFileDto>{{"/var/log/nginx/access.log", {{"app", "nginx"}}, true},
                                                      {"/etc/shadow", {}, true},
                                                      {"/var/log/syslog", {}, true}};
    return Result<LogsConfigResponseDto>(answer);
  };
  // One rejected entry does not fail the fetch; the remaining entries are still applied.
  ASSERT_TRUE(module->FetchWatchedFilesFromServer());
  const std::string console = output.console();
  EXPECT_NE(console.find("Warning: Rejecting watched file from server due to validation failure: path: path not in "
                         "allowed directories: /etc/shadow"),
            std::string::npos);
  EXPECT_NE(console.find("Warning: Rejected 1 watched files from server due to validation failures\n"),
            std::string::npos);
  // The count covers the merged list: two accepted server files plus the one local file whose path
  // the server did not name.
  EXPECT_NE(console.find("Updated watched files from server: 3 files\n"), std::string::npos);
  auto files = module->GetConfig().WatchedFiles;
  ASSERT_EQ(files.size(), 3u);
  // Server files come first in the server's order, followed by the local files that remain.
  EXPECT_EQ(files[0].Path, "/var/log/nginx/access.log");
  EXPECT_EQ(files[1].Path, "/var/log/syslog");
  EXPECT_EQ(files[1].Enabled, std::optional<bool>(true)) << "the server's entry replaces the local one";
  EXPECT_EQ(files[2].Path, logPath);

  // A disabled answer counts as success and does not shrink the list: it still has the 3 files
  // from the earlier merge.
  api.onLogsConfig = [] { return Result<LogsConfigResponseDto>(LogsConfigResponseDto{false, std::nullopt}); };
  ASSERT_TRUE(module->FetchWatchedFilesFromServer());
  EXPECT_EQ(module->GetConfig().WatchedFiles.size(), 3u);
  EXPECT_NE(output.console().find("Server logs disabled, using local configuration\n"), std::string::npos);

  api.onLogsConfig = [] { return Result<LogsConfigResponseDto>(fail("connection refused")); };
  EXPECT_EQ(module->FetchWatchedFilesFromServer().error().message(),
            "failed to fetch logs config from server: connection refused");

  // Unlike the fetch, this direct hand-over does not add the local files back. Of the two entries
  // one is rejected, so exactly one file is left.
  module->UpdateWatchedFiles({WatchedFile{"/var/log/a.log", {}, std::nullopt}, WatchedFile{"/etc/shadow", {}, {}}});
  ASSERT_EQ(module->GetConfig().WatchedFiles.size(), 1u);
  EXPECT_NE(output.console().find("Updated watched files from server: 1 files\n"), std::string::npos);
}

TEST_F(LogsModuleTest, ServerListsAreBounded) {
  auto module = build();
  std::vector<WatchedFile> many;
  // The loop includes the bound itself, giving one file too many: with the 256 named in the
  // message, 257 are offered and 256 kept.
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
  appendToFile(logPath, "x\ny\n");
  // The command returns the entries to its caller and saves the position, so those lines count as
  // consumed.
  auto result = module->GetCommands()->at("collect")({});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("entries_collected")->asInt(), 2);
  EXPECT_EQ(result->find("entries")->asList().size(), 2u);
  EXPECT_EQ(savedOffset(), 4);
  EXPECT_TRUE(sink.received().empty());
  // Finding nothing new is a success, not an error, and sends no request.
  ASSERT_TRUE(module->CollectAndPush());
  EXPECT_NE(output.console().find("No new log entries to push\n"), std::string::npos);
  EXPECT_TRUE(sink.received().empty());
}

TEST_F(LogsModuleTest, ModuleSurface) {
  config.WatchedFiles.push_back(WatchedFile{"/var/log/off.log", {}, false});
  auto module = build();
  appendToFile(logPath, "x\n");
  auto entries = module->CollectNewLogs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Labels->at("app"), "web");
  ValueMap data = module->CollectModuleData();
  // Here only enabled files count as watched, so the two files split into 1 and 1. The current
  // state below counts both and reports 2.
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
  // Two checks are needed: the call must succeed, and its result must actually hold a
  // reconciliation report before that is dereferenced.
  ASSERT_TRUE(reconciled && *reconciled);
  EXPECT_TRUE((*reconciled)->Success);
  EXPECT_EQ((*reconciled)->ModuleName, "logs");
}

TEST_F(LogsModuleTest, DamagedFilesAreReportedAndReplaced) {
  // Both files must be damaged before the build, because the module loads them while it is
  // constructed.
  dir.write("state/positions.json", "{not json");
  dir.write("state/buffer.json", "{\"entries\": [1, 2");
  auto module = build();
  ASSERT_NE(module, nullptr);
  EXPECT_NE(output.console().find("Warning: corrupted state file, starting fresh: "), std::string::npos);
  EXPECT_NE(output.console().find("Warning: failed to load buffer: failed to unmarshal buffer: "), std::string::npos);
  appendToFile(logPath, "again\n");
  EXPECT_FALSE(module->CollectAndPush());
  EXPECT_EQ(bufferFile().size(), 1u);
  // Starting fresh means reading from offset 0, so the 6 bytes of "again\n" give position 6. The
  // damaged buffer contributes no entry, which leaves just this one.
  EXPECT_EQ(savedOffset(), 6);

  config.MaxBatchSize = -1;
  auto refused = NewLogsModule(ModuleContext{}, {.section = {&config, &mutex}, .hostID = "h"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "max_batch_size must not be negative");
}

// The collection job, the exchange's hand-overs and module data meet inside
// the module (ThreadSanitizer checks the locking).
TEST_F(LogsModuleTest, ConcurrentUseKeepsEveryLineOnce) {
  auto module = build();
  ASSERT_TRUE(module->UpdateLokiConfig(credentials()));
  // The server names a file other than the one being written. Each fetch thus rewrites the list
  // during collection, while the written file has to stay in it as a local entry.
  api.onLogsConfig = [] {
    LogsConfigResponseDto answer{true, std::vector<WatchedFileDto>{{"/var/log/halvora-test-missing.log", {}, true}}};
    return Result<LogsConfigResponseDto>(answer);
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 300; ++i) appendToFile(logPath, "line " + std::to_string(i) + "\n");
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
  // The last pass of the loop may have read the log before the final append, so further
  // collections pick up what is left.
  for (int i = 0; i < 5; ++i) (void)module->CollectAndPush();
  auto lines = sink.lines(true);
  ASSERT_EQ(lines.size(), 300u) << output.console().substr(0, 3000);
  // The count alone could hide one lost line behind one doubled line, which also makes 300. The
  // set would then hold only 299.
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 300u);
}

// A Loki that takes the request and never answers (until the test lets it):
// module data, metrics, the server's hand-overs and the "collect" command
// must not wait for that push.
TEST_F(LogsModuleTest, APushInFlightHoldsUpNothingElse) {
  auto transport = std::make_shared<testing::FakeHttpTransport>();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Runs on the thread that is pushing and blocks it until the test sets release, which keeps the
  // delivery pending for as long as needed.
  transport->handler = [&](const HttpRequest&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Result<HttpResponse>(testing::httpAnswer(204, ""));
  };
  ModuleContext context;
  context.hostname = [] { return Result<std::string>("web-1"); };
  LogsOptions options{.section = {&config, &mutex}, .api = &api, .hostID = "host-1"};
  options.loki = [transport] {
    LokiDependencies d = productionLokiDependencies();
    d.transport = transport;
    d.sleep = [](std::chrono::nanoseconds) { return true; };
    return d;
  };
  auto built = NewLogsModule(context, std::move(options));
  ASSERT_TRUE(built);
  auto& module = **built;
  ASSERT_TRUE(module.UpdateLokiConfig(LokiConfig{"http://127.0.0.1:9/push", "agent", "pw"}));
  appendToFile(logPath, "a\nb\n");
  auto push = std::async(std::launch::async, [&] { return module.CollectAndPush(); });
  // Waits until the transport has recorded the request. By then "a" and "b" have been read, so the
  // calls below truly overlap with the push.
  ASSERT_TRUE(testing::waitUntil([&] { return !transport->requests().empty(); }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(1)));
  ASSERT_EQ(transport->requests().size(), 1u) << "the push is in flight";

  // Runs on its own thread so that a blocked call shows up as a timeout below and not as a test
  // that hangs.
  auto others = std::async(std::launch::async, [&] {
    ValueMap data = module.CollectModuleData();
    ValueMap metrics = module.GetMetrics();
    EXPECT_TRUE(module.GetCurrentState());
    (void)module.UpdateLokiConfig(LokiConfig{"http://127.0.0.1:9/other", "agent", "pw"});
    // Written after the pending push took its lines, so "collect" finds exactly this one. Its 2
    // bytes bring the final position from 4 to 6.
    appendToFile(logPath, "c\n");
    auto collected = module.GetCommands()->at("collect")({});
    // A failed "collect" becomes -1, which cannot be mistaken for a real count.
    return std::make_tuple(data.at("tracked_files").asInt(), metrics.at("circuit_breaker").asString(),
                           collected ? collected->find("entries_collected")->asInt() : -1);
  });
  // The outcome is stored before the push is released. Calls that finish only after the release
  // must not count as independent of it.
  const bool finished = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    // Set under the lock, so the handler cannot check the flag, miss the change and then sleep
    // through the notification.
    release = true;
  }
  cv.notify_all();
  // Asserted only after the release: leaving the test earlier would block in the futures'
  // destructors, which wait for the stuck push.
  ASSERT_TRUE(finished) << "module data or a hand-over waited for the push";
  auto [tracked, breaker, collected] = others.get();
  EXPECT_EQ(tracked, 1);
  EXPECT_EQ(breaker, "closed");
  EXPECT_EQ(collected, 1);
  // The push succeeds even though the credentials were replaced while it was under way.
  EXPECT_TRUE(push.get());
  // The positions saved meanwhile by "collect" did not run ahead of the
  // push in flight; once it is delivered they cover everything read.
  EXPECT_EQ(savedOffset(), 6);
}

// While the push is in flight a crash must not lose its entries: the saved
// positions stay behind them.
TEST_F(LogsModuleTest, PositionsOfAPushInFlightAreNotSavedAhead) {
  auto transport = std::make_shared<testing::FakeHttpTransport>();
  std::promise<void> inFlight;
  std::shared_future<void> seen = inFlight.get_future().share();
  // Starts at -2 so that a handler that never ran differs from -1, the value for no saved
  // position.
  std::atomic<int64_t> offsetDuringPush{-2};
  // The handler needs the module, but the module can only be built once the transport exists. The
  // pointer is therefore filled in after the build and before the first push.
  LogsModule* self = nullptr;
  transport->handler = [&](const HttpRequest&) {
    // The "collect" command saves the positions while this push waits.
    (void)self->GetCommands()->at("collect")({});
    offsetDuringPush = savedOffset();
    return Result<HttpResponse>(testing::httpAnswer(204, ""));
  };
  LogsOptions options{.section = {&config, &mutex}, .api = &api, .hostID = "host-1"};
  options.loki = [transport] {
    LokiDependencies d = productionLokiDependencies();
    d.transport = transport;
    return d;
  };
  auto built = NewLogsModule(ModuleContext{}, std::move(options));
  ASSERT_TRUE(built);
  self = built->get();
  ASSERT_TRUE(self->UpdateLokiConfig(LokiConfig{"http://127.0.0.1:9/push", "agent", "pw"}));
  appendToFile(logPath, "a\nb\n");
  ASSERT_TRUE(self->CollectAndPush());
  EXPECT_EQ(offsetDuringPush.load(), -1) << "no position was saved for the file while its lines were in flight";
  EXPECT_EQ(savedOffset(), 4);
}

// Rename rotation: the lines written to the old file after the last read are
// read before the new file is started.
TEST_F(LogsModuleTest, RenameRotationLosesNoLine) {
  // Larger than the 910 lines the test writes in total, so the batch limit plays no part in the
  // result.
  config.MaxBatchSize = 1000;
  auto module = build();
  std::vector<std::string> read;
  auto collect = [&] {
    for (const auto& e : module->CollectNewLogs()) read.push_back(e.Line);
  };
  std::vector<std::string> written;
  int n = 0;
  // The counter n runs on across calls, so each line is unique and its number gives its place in
  // the expected order.
  auto write = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i, ++n) {
      written.push_back("line " + std::to_string(n));
      text += written.back() + "\n";
    }
    appendToFile(logPath, text);
  };
  for (int rotation = 0; rotation < 10; ++rotation) {
    // These lines are read at once, which leaves a position in the middle of the file when it is
    // renamed.
    write(45);
    collect();
    write(45);  // not read before the rename
    // The old file keeps its content under a new name, with 45 lines past the saved position. They
    // must come out before anything from its successor.
    ASSERT_EQ(::rename(logPath.c_str(), (logPath + "." + std::to_string(rotation)).c_str()), 0);
    if (rotation % 2 == 1) collect();  // also while no new file exists yet
    testing::writeFile(logPath, "");
  }
  write(10);
  collect();
  collect();
  // Comparing the sequences directly checks order as well as loss and repetition.
  EXPECT_EQ(read, written);
}

// A new list from the server replaces the server's earlier files instead of
// adding to them; the local files stay behind them.
TEST_F(LogsModuleTest, ServerListsReplaceTheServersEarlierFiles) {
  auto module = build();
  int round = 0;
  // Captures round by reference, so each fetch gets paths with the current number. The loop below
  // must therefore use this same variable.
  api.onLogsConfig = [&round] {
    LogsConfigResponseDto answer{true, std::vector<WatchedFileDto>{}};
    for (size_t i = 0; i < kMaxServerWatchedFiles; ++i) {
      answer.WatchedFiles->push_back(
          {"/var/log/halvora-test-" + std::to_string(round) + "-" + std::to_string(i) + ".log", {}, true});
    }
    return Result<LogsConfigResponseDto>(answer);
  };
  for (round = 0; round < 5; ++round) ASSERT_TRUE(module->FetchWatchedFilesFromServer());
  auto files = module->GetConfig().WatchedFiles;
  // Five lists that added up would give five times the bound plus one. The local file comes on
  // top, so the bound applies to server files alone.
  ASSERT_EQ(files.size(), kMaxServerWatchedFiles + 1);
  // The 4 is the last round, so the surviving files come from the newest list.
  EXPECT_EQ(files.front().Path, "/var/log/halvora-test-4-0.log");
  EXPECT_EQ(files.back().Path, logPath) << "the local file stays";
}

// Server text in console lines is escaped and clipped; repeated rejections of
// one kind are one line with a count, and files beyond the bound are not
// examined one by one.
TEST_F(LogsModuleTest, ServerTextCannotForgeOrFloodTheLog) {
  auto module = build();
  // The newline would put the rest of the path on a console line of its own, looking like a
  // genuine timestamped entry.
  const std::string forged = "/var/log/x\n2026/01/01 00:00:00 FORGED";
  // The prefix has 9 characters, so the full length is 3000009, the number expected in the message
  // below.
  const std::string huge = "/var/log/" + std::string(3'000'000, 'a');
  api.onLogsConfig = [&] {
    LogsConfigResponseDto answer{true, std::vector<WatchedFileDto>{}};
    answer.WatchedFiles->push_back({forged, {{"k\nFORGED", "v"}}, true});
    answer.WatchedFiles->push_back({huge, {}, true});
    // Rejected files do not use up the bound: all of these are still refused for their path, not
    // for the count.
    for (int i = 0; i < 10'000; ++i) answer.WatchedFiles->push_back({"/etc/x" + std::to_string(i), {}, true});
    return Result<LogsConfigResponseDto>(answer);
  };
  ASSERT_TRUE(module->FetchWatchedFilesFromServer());
  const std::string console = output.console();
  EXPECT_EQ(console.find("\n2026/01/01 00:00:00 FORGED"), std::string::npos);
  EXPECT_EQ(console.find("\nFORGED"), std::string::npos);
  EXPECT_NE(console.find("label key 'k\\nFORGED'"), std::string::npos) << console;
  EXPECT_LT(console.size(), 64u * 1024) << "a huge path is not echoed";
  EXPECT_NE(console.find("path too long: 3000009 bytes (maximum: 4096)"), std::string::npos);
  // The huge path is the first rejection of kind "path" and gets its own line; the 10000 others
  // are summed up here. The bad label key is a separate kind.
  EXPECT_NE(console.find("Warning: Rejected 10000 more watched files from server for the same reason (path)\n"),
            std::string::npos)
      << console;
  // The total covers the label key, the huge path and the 10000 others.
  EXPECT_NE(console.find("Warning: Rejected 10002 watched files from server due to validation failures\n"),
            std::string::npos);
  size_t lines = static_cast<size_t>(std::count(console.begin(), console.end(), '\n'));
  EXPECT_LE(lines, 6u) << console;

  // Beyond the bound, files are refused unexamined, in one line.
  output.clear();
  // The copies share one path, yet each counts towards the bound. Of the 5000 beyond it, the first
  // is reported in full and 4999 are summed up.
  std::vector<WatchedFile> many(kMaxServerWatchedFiles + 5000, WatchedFile{"/var/log/a.log", {}, std::nullopt});
  module->UpdateWatchedFiles(many);
  EXPECT_NE(output.console().find("Warning: Rejected 4999 more watched files from server for the same reason (count)\n"),
            std::string::npos)
      << output.console();

  // A path the server named shows escaped in the reader's lines too.
  output.clear();
  const std::string odd = dir.file("odd\nFORGED.log");
  appendToFile(odd, "x\n");
  (void)module->ReadFileIncremental(WatchedFile{odd, {}, std::nullopt});
  EXPECT_EQ(output.console().find("\nFORGED"), std::string::npos) << output.console();
}

// Files the server named are not written into the configuration's list: the
// section keeps the list the file gave, for saves.
TEST_F(LogsModuleTest, ServerFilesStayOutOfTheConfiguredList) {
  auto module = build();
  module->UpdateWatchedFiles({WatchedFile{"/var/log/server.log", {}, std::nullopt}});
  // The module shares this mutex and guards the section with it, so reading config directly
  // requires holding it.
  std::shared_lock lock(mutex);
  ASSERT_TRUE(config.ConfiguredWatchedFiles);
  ASSERT_EQ(config.ConfiguredWatchedFiles->size(), 1u);
  EXPECT_EQ(config.ConfiguredWatchedFiles->front().Path, logPath);
  // The active list does change to the server's file; only the separate configured list keeps the
  // local one.
  EXPECT_EQ(config.WatchedFiles.front().Path, "/var/log/server.log");
}

// A push answered with a redirect leaves the entries buffered.
TEST_F(LogsModuleTest, RedirectedPushKeepsTheEntries) {
  testing::LocalHttpServer server;
  // A client that followed the redirect would get a 200 from the second route and could take the
  // entries for delivered.
  server.server().Post("/push", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/ok");
  });
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  server.start();
  auto module = build();
  ASSERT_TRUE(module->UpdateLokiConfig(LokiConfig{server.url() + "/push", "agent", "pw"}));
  appendToFile(logPath, "1\n2\n3\n4\n5\n");
  auto s = module->CollectAndPush();
  ASSERT_FALSE(s);
  EXPECT_EQ(output.console().find("Successfully pushed"), std::string::npos);
  // All five lines must remain both in memory and on disk, ready for a later attempt.
  EXPECT_EQ(module->buffer().Count(), 5u);
  EXPECT_EQ(bufferFile().size(), 5u);
}

}  // namespace
}  // namespace halvora::logs
