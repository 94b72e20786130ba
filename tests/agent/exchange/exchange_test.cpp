#include <gtest/gtest.h>

#include <regex>

#include "agent/exchange/exchange.h"
#include "core/uuid.h"
#include "interfaces/log_shipper.h"
#include "interfaces/server_state.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::DevServer;
using testing::TempDir;

// A module recording the commands it ran and what the exchange handed it.
class FakeModule : public ModuleInterface, public ExcludePatternsReceiver, public LogShipper {
 public:
  explicit FakeModule(std::string name) : name_(std::move(name)) {}
  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override { return {{"name", Value(name_)}, {"n", Value(5)}}; }
  std::optional<CommandTable> GetCommands() override {
    return CommandTable{
        {"ok", [this](const ValueMap& args) -> Result<Value> {
           ran.push_back(args);
           return Value("done");
         }},
        {"fail", [this](const ValueMap& args) -> Result<Value> {
           ran.push_back(args);
           return fail("task failed on purpose");
         }}};
  }
  Result<Value> GetCurrentState() override { return Value(); }
  std::string GetName() const override { return name_; }
  Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value&) override {
    return std::optional<ReconciliationResult>();
  }
  Status ValidateDesiredState(const Value&) override { return {}; }

  void UpdateExcludePatterns(const std::vector<std::string>& p) override { patterns = p; }
  Status UpdateLokiConfig(const LokiConfig& c) override {
    loki = c;
    return {};
  }
  void UpdateWatchedFiles(const std::vector<WatchedFile>& f) override { files = f; }
  Status FetchWatchedFilesFromServer() override { return {}; }
  Status CollectAndPush() override { return {}; }
  ValueMap GetMetrics() override { return {}; }

  std::vector<ValueMap> ran;
  std::optional<std::vector<std::string>> patterns;
  std::optional<LokiConfig> loki;
  std::optional<std::vector<WatchedFile>> files;

 private:
  std::string name_;
};

struct Agent {
  DevServer server{HALVORA_DEVSERVER_BINARY, {"--quiet"}};
  TempDir dir;
  Registry registry;
  FakeModule* filewatch;
  FakeModule* logs;
  std::unique_ptr<SettingsService> settings;
  std::unique_ptr<ApiService> api;

  explicit Agent(const std::string& protocol = "json") {
    auto fw = std::make_unique<FakeModule>("filewatch");
    auto lg = std::make_unique<FakeModule>("logs");
    filewatch = fw.get();
    logs = lg.get();
    registry.registerModules(std::move(fw));
    registry.registerModules(std::move(lg));
    Config c;
    c.Server.Address = server.url();
    c.Server.Protocol = protocol;
    c.GroupKey = "group-7";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
    api = std::make_unique<ApiService>(*settings);
  }

  std::string run() {
    ::testing::internal::CaptureStderr();
    sendMessages(registry, *settings, [this]() -> ApiService& { return *api; }, newUuidV4);
    return ::testing::internal::GetCapturedStderr();
  }

  std::vector<Value> requestsTo(const std::string& path) {
    std::vector<Value> out;
    for (auto& r : server.requests()) {
      if (const std::string* p = r.findString("path"); p != nullptr && *p == path) out.push_back(r);
    }
    return out;
  }
};

TEST(Exchange, FirstRunGeneratesIdSavesAndRegistersWithoutUpdate) {
  Agent a("messagepack");
  std::string log = a.run();
  std::string id = a.settings->id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_FALSE(a.settings->serverKey().empty());
  std::string file = testing::readFileOrDie(a.dir.file("halvora_agent.yaml"));
  EXPECT_NE(file.find("id: " + id + "\n"), std::string::npos);
  EXPECT_NE(file.find("    key: " + a.settings->serverKey() + "\n"), std::string::npos);

  auto regs = a.requestsTo("/api/registration");
  ASSERT_EQ(regs.size(), 1u);
  const Value* body = regs[0].find("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body->findString("id"), id);
  EXPECT_EQ(*body->findString("groupKey"), "group-7");
  EXPECT_NE(body->find("data")->find("filewatch"), nullptr);
  EXPECT_TRUE(a.requestsTo("/api/update").empty());
  EXPECT_NE(log.find("SendMessages: module data keys: [filewatch logs modules]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SendMessages: NO ClamAV data in payload!\n"), std::string::npos);
}

TEST(Exchange, UpdateRunsTasksAndHandsOverServerState) {
  Agent a;
  a.run();  // registers
  a.server.writeData("queue/tasks.json", R"({"t1":{"id":"1","module":"filewatch","command":"ok","data":{"n":3}},
                                             "t2":{"id":"2","module":"logs","command":"ok"}})");
  a.server.writeData("queue/state.json", R"({
    "filewatch":{"exclude_patterns":["*.log", 7, "/etc/x"]},
    "loki":{"endpoint":"https://loki","username":"u","password":12},
    "logs_config":{"watched_files":[{"labels":{"a":"b","n":1},"enabled":"false"},"skip",{"path":"/p","enabled":false}]},
    "other":1})");
  std::string log = a.run();

  auto updates = a.requestsTo("/api/update");
  ASSERT_EQ(updates.size(), 1u);
  const Value* body = updates[0].find("body");
  EXPECT_EQ(*body->findString("id"), a.settings->id());
  EXPECT_EQ(*body->findString("authKey"), a.settings->serverKey());
  EXPECT_NE(body->find("data")->find("logs"), nullptr);

  ASSERT_EQ(a.filewatch->ran.size(), 1u);
  EXPECT_EQ(a.filewatch->ran[0].at("n").toInt64(), 3) << "JSON numbers arrive as doubles";
  ASSERT_EQ(a.logs->ran.size(), 1u);
  EXPECT_TRUE(a.logs->ran[0].empty()) << "a task without data gets no arguments";

  EXPECT_EQ(a.filewatch->patterns, (std::vector<std::string>{"*.log", "/etc/x"}));
  EXPECT_NE(log.find("Updated filewatch exclusion patterns: 2 patterns\n"), std::string::npos) << log;
  ASSERT_TRUE(a.logs->loki);
  EXPECT_EQ(a.logs->loki->Endpoint, "https://loki");
  EXPECT_EQ(a.logs->loki->Password, "") << "a number is not a password";
  ASSERT_TRUE(a.logs->files);
  ASSERT_EQ(a.logs->files->size(), 2u);
  EXPECT_EQ((*a.logs->files)[0].Path, "");
  EXPECT_EQ((*a.logs->files)[0].Labels, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_FALSE((*a.logs->files)[0].Enabled.has_value());
  EXPECT_EQ((*a.logs->files)[1].Enabled, std::optional<bool>(false));
  EXPECT_EQ(log.find("https://loki"), std::string::npos) << "credentials are not logged";
}

TEST(Exchange, FailingTaskStopsTheRestAndTheState) {
  Agent a("messagepack");
  a.run();
  a.server.writeData("queue/tasks.json", R"({"a":{"module":"filewatch","command":"fail","data":{"n":1}},
                                             "b":{"module":"logs","command":"ok"}})");
  a.server.writeData("queue/state.json", R"({"filewatch":{"exclude_patterns":[]}})");
  std::string log = a.run();
  EXPECT_EQ(a.filewatch->ran.size(), 1u);
  EXPECT_EQ(a.filewatch->ran[0].at("n"), Value::sizedInt(1, IntWidth::Auto)) << "MessagePack keeps integers";
  EXPECT_TRUE(a.logs->ran.empty());
  EXPECT_FALSE(a.filewatch->patterns.has_value());
  EXPECT_NE(log.find("task failed on purpose\n"), std::string::npos);

  a.server.writeData("queue/tasks.json", R"({"x":{"module":"nosuch","command":"ok"}})");
  log = a.run();
  EXPECT_NE(log.find("module 'nosuch' not registered\n"), std::string::npos);

  a.server.writeData("queue/state.json", R"({"filewatch":{"exclude_patterns":[]}})");
  log = a.run();
  EXPECT_EQ(a.filewatch->patterns, std::vector<std::string>{});
  EXPECT_NE(log.find("Updated filewatch exclusion patterns: 0 patterns\n"), std::string::npos);
}

TEST(Exchange, RegistrationFailureKeepsTheAgentUnregistered) {
  Agent a;
  a.settings->config().Server.Address = a.server.url() + "/status/500";
  std::string log = a.run();
  EXPECT_TRUE(a.settings->serverKey().empty());
  EXPECT_FALSE(a.settings->id().empty()) << "the id is kept for the next try";
  EXPECT_NE(log.find("expect status code 200 got 500"), std::string::npos) << log;
}

TEST(Exchange, ParseWatchedFiles) {
  ValueList raw{Value("not a map"),
                Value(ValueMap{{"path", Value("/var/log/syslog")},
                               {"labels", Value(ValueMap{{"job", Value("sys")}, {"n", Value(1.0)}})},
                               {"enabled", Value(true)}}),
                Value(ValueMap{{"path", Value(3)}, {"labels", Value("x")}})};
  auto files = parseWatchedFiles(raw);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "/var/log/syslog");
  EXPECT_EQ(files[0].Labels, (std::map<std::string, std::string>{{"job", "sys"}}));
  EXPECT_EQ(files[0].Enabled, std::optional<bool>(true));
  EXPECT_EQ(files[1].Path, "");
  EXPECT_TRUE(files[1].Labels.empty());
  EXPECT_FALSE(files[1].Enabled.has_value());
}

}  // namespace
}  // namespace halvora
