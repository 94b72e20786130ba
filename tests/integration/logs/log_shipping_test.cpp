// Log shipping end to end: the real agent, the development server and its
// Loki sink, on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "core/json.h"
#include "modules/logs/file_state.h"
#include "modules/logs/log_buffer.h"
#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::appendToFile;
using testing::TempDir;
using testing::waitUntil;

const std::string kPassword = "loki-pass-7f3a";

// Every line the sink accepted, with how often it arrived.
std::map<std::string, int> delivered(const DevServer& server) {
  std::map<std::string, int> lines;
  for (const Value& push : server.stored("loki")) {
    for (const Value& stream : push.find("streams")->asList()) {
      for (const Value& pair : stream.find("values")->asList()) ++lines[pair.asList().at(1).asString()];
    }
  }
  return lines;
}

std::string lokiState(const DevServer& server, const std::string& endpoint, const std::string& password) {
  (void)server;
  return "{\"loki\": {\"endpoint\": \"" + endpoint + "\", \"username\": \"agent\", \"password\": \"" + password + "\"}}";
}

struct ShippingAgent {
  DevServer server{HALVORA_DEVSERVER_BINARY, {"--quiet", "--loki-user", "agent", "--loki-password", kPassword}};
  TempDir dir;
  std::string logPath = dir.file("app.log");
  std::unique_ptr<testing::BackgroundProcess> agent;

  void start() {
    dir.write("app.log", "");
    dir.write("halvora_agent.yaml",
              "server:\n    address: " + server.url() +
                  "\n    protocol: json\n    updates: '@every 1s'\nclamav:\n    enabled: false\nmetrics:\n"
                  "    enabled: false\n    submit_to_server: false\nlogs:\n    enabled: true\n"
                  "    collection_schedule: '@every 1s'\n    state_file: " + dir.file("state/positions.json") +
                  "\n    buffer_file: " + dir.file("state/buffer.json") +
                  "\n    max_batch_size: 1000\n    max_line_length: 2000\n    watched_files:\n        - path: " +
                  logPath + "\n          labels:\n              app: e2e\n");
    agent = testing::startAgent(dir.path());
  }
  std::vector<LogEntry> buffered() {
    auto text = readIfThere(dir.file("state/buffer.json"));
    auto entries = logs::decodeBuffer(text);
    return entries ? *entries : std::vector<LogEntry>{};
  }
  static std::string readIfThere(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(LogShipping, BufferedWithoutCredentialsDeliveredOnceWhenTheyArriveAndAfterTheSinkWasDown) {
  ShippingAgent a;
  a.server.writeData("logs_config.json",
                     "{\"enabled\": true, \"watched_files\": ["
                     "{\"path\": \"/var/log/halvora-test-missing.log\", \"labels\": {\"app\": \"x\"}, \"enabled\": true},"
                     "{\"path\": \"/etc/shadow\", \"labels\": {}, \"enabled\": true}]}");
  a.start();
  ASSERT_TRUE(a.agent->waitForStderr("Scheduled log collection: @every 1s")) << a.agent->err();

  // No credentials yet: lines go to the buffer file.
  appendToFile(a.logPath, "first 1\nfirst 2\n");
  ASSERT_TRUE(waitUntil([&] { return a.buffered().size() == 2; })) << a.agent->out();
  // The agent's output reaches us through a pipe, after the buffer file.
  for (const char* line : {"Loki credentials not configured, buffering logs",
                           "validation failure: path: path not in allowed directories: /etc/shadow",
                           "Warning: Rejected 1 watched files from server due to validation failures"}) {
    EXPECT_TRUE(waitUntil([&] { return a.agent->out().find(line) != std::string::npos; }, 10s))
        << line << "\n" << a.agent->out();
  }

  // Credentials arrive with an update: the buffer is delivered.
  const std::string endpoint = a.server.url() + "/loki/api/v1/push";
  a.server.writeData("queue/state.json", lokiState(a.server, endpoint, kPassword));
  ASSERT_TRUE(waitUntil([&] { return delivered(a.server).size() == 2; })) << a.agent->out();
  EXPECT_TRUE(waitUntil([&] { return a.buffered().empty(); }));

  // The sink is unreachable: lines are buffered, then delivered once it is back.
  a.server.writeData("queue/state.json", lokiState(a.server, "http://127.0.0.1:9/loki/api/v1/push", kPassword));
  ASSERT_TRUE(waitUntil([&] { return a.agent->out().find("(endpoint: http://127.0.0.1:9/") != std::string::npos; }));
  appendToFile(a.logPath, "down 1\ndown 2\ndown 3\n");
  ASSERT_TRUE(waitUntil([&] { return a.buffered().size() == 3; }, 120s)) << a.agent->out();
  a.server.writeData("queue/state.json", lokiState(a.server, endpoint, kPassword));
  appendToFile(a.logPath, "back 1\n");
  ASSERT_TRUE(waitUntil([&] { return delivered(a.server).size() == 6; }, 120s)) << a.agent->out();
  // A line sent again would come with a later push: once a line written
  // after all of them has arrived, every push that could repeat one is in.
  appendToFile(a.logPath, "later 1\n");
  ASSERT_TRUE(waitUntil([&] { return delivered(a.server).contains("later 1"); }, 120s)) << a.agent->out();
  EXPECT_EQ(delivered(a.server).size(), 7u);
  for (const auto& [line, count] : delivered(a.server)) EXPECT_EQ(count, 1) << line << " arrived twice";
  EXPECT_TRUE(waitUntil([&] { return a.buffered().empty(); }));

  // The password is kept in memory only, and the positions are private.
  EXPECT_EQ(testing::readFileOrDie(a.dir.file("halvora_agent.yaml")).find(kPassword), std::string::npos);
  EXPECT_EQ(a.agent->out().find(kPassword), std::string::npos);
  EXPECT_EQ(a.agent->err().find(kPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(a.dir.file("state/positions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait(), 0) << a.agent->err();
}

// Killed with SIGKILL while it collects and buffers, the agent leaves
// position and buffer files that load, and a restart loses no line.
TEST(LogShipping, KilledMidCollectionLeavesValidFiles) {
  ShippingAgent a;
  a.start();
  ASSERT_TRUE(a.agent->waitForStderr("Scheduled log collection: @every 1s")) << a.agent->err();
  std::string chunk;
  for (int i = 0; i < 2000; ++i) chunk += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  const std::string buffering = "Loki credentials not configured, buffering logs";
  const std::string attempting = "Attempting to push ";
  auto said = [&](const std::string& line) {
    std::string out = a.agent->out();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  auto savedOffset = [&]() -> int64_t {
    auto positions = logs::loadFileState(a.dir.file("state/positions.json"));
    auto info = positions ? positions->GetFileInfo(a.logPath) : std::nullopt;
    return info ? info->Offset : 0;
  };
  // Each round kills at another point of a collection, named by what the
  // agent has shown of it so far in that round.
  size_t bufferedBefore = 0;
  int64_t offsetBefore = 0;
  std::optional<size_t> attemptsBefore;
  struct KillPoint {
    const char* when;
    std::function<bool()> reached;
  };
  const KillPoint points[] = {
      {"at once after the chunk was appended", [] { return true; }},
      // Said just before the buffer and then the positions are written.
      {"once it says it buffers", [&] { return said(buffering) > 0; }},
      {"once the buffer file has grown", [&] { return a.buffered().size() > bufferedBefore; }},
      {"once the positions have moved", [&] { return savedOffset() > offsetBefore; }},
      {"once the next collection has begun",
       [&] {
         if (!attemptsBefore && savedOffset() > offsetBefore) attemptsBefore = said(attempting);
         return attemptsBefore && said(attempting) > *attemptsBefore;
       }},
  };
  int kill = 0;
  for (const auto& point : points) {
    bufferedBefore = a.buffered().size();
    offsetBefore = savedOffset();
    attemptsBefore.reset();
    appendToFile(a.logPath, chunk);
    ASSERT_TRUE(waitUntil(point.reached, 60s, 20ms)) << point.when << "\n" << a.agent->out();
    a.agent->signal(SIGKILL);
    a.agent->wait();
    auto positions = logs::loadFileState(a.dir.file("state/positions.json"));
    ASSERT_TRUE(positions) << positions.error().message();
    std::string bufferText = ShippingAgent::readIfThere(a.dir.file("state/buffer.json"));
    if (!bufferText.empty()) {
      ASSERT_TRUE(logs::decodeBuffer(bufferText))
          << "kill " << kill << " (" << points[kill].when << ") left a damaged buffer file";
    }
    if (auto info = positions->GetFileInfo(a.logPath)) {
      // Positions never run ahead of what is in the buffer file (nothing is
      // delivered without credentials).
      int64_t bufferedBytes = 0;
      for (const auto& e : a.buffered()) bufferedBytes += static_cast<int64_t>(e.Line.size()) + 1;
      EXPECT_LE(info->Offset, bufferedBytes) << "kill " << kill << " (" << points[kill].when << ")";
    }
    a.agent = testing::startAgent(a.dir.path());
    ASSERT_TRUE(a.agent->waitForStderr("Scheduled log collection: @every 1s")) << a.agent->err();
    ++kill;
  }
  a.agent->signal(SIGTERM);
  a.agent->wait();
}

}  // namespace
}  // namespace halvora
