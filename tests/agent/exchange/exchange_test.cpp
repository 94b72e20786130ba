/*
 * Runs whole exchanges between an agent and its server and checks what was sent, executed, stored
 * and logged. Recording modules sit in a registry next to a settings object, and each run passes
 * both to sendMessages with an API. An agent without a server key registers and stops there; once
 * it has a key, a run sends an update, executes the tasks in the answer and then hands the server
 * state to the modules. Settings and recordings carry over between runs of one host, so the order
 * of runs matters. Most tests answer from memory, while others go through HTTP to a development or
 * local server.
 */
#include <gtest/gtest.h>

#include <regex>

#include "agent/exchange/exchange.h"
#include "core/json.h"
#include "core/uuid.h"
#include "interfaces/log_shipper.h"
#include "interfaces/server_state.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/fake_api.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::CapturedOutput;
using testing::DevServer;
using testing::FakeApi;
using testing::LocalHttpServer;
using testing::TempDir;

// A module recording the commands it ran and what the exchange handed it.
class FakeModule : public ModuleInterface, public ExcludePatternsReceiver, public LogShipper {
 public:
  explicit FakeModule(std::string name) : name_(std::move(name)) {}
  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override { return {{"name", Value(name_)}, {"n", Value(5)}}; }
  // Both commands record their arguments before returning, so a failing task still shows up in
  // ran. The closures hold this, so the table must not be used after the module is destroyed.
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
  // The optionals separate a module that was never called from one that was handed an empty list,
  // a difference the tests on server state depend on.
  std::optional<std::vector<std::string>> patterns;
  std::optional<LokiConfig> loki;
  std::optional<std::vector<WatchedFile>> files;

 private:
  std::string name_;
};

// A registry with the two modules the server state is for, and settings.
struct Host {
  // Members are destroyed in reverse order, so the directory holding the settings file outlives
  // the settings object.
  TempDir dir;
  Registry registry;
  // Non-owning: the registry takes over the modules, and these pointers let a test read what they
  // recorded for as long as the registry lives.
  FakeModule* filewatch;
  FakeModule* logs;
  std::unique_ptr<SettingsService> settings;

  explicit Host(const std::string& address = "http://127.0.0.1:9", const std::string& protocol = "json") {
    auto fw = std::make_unique<FakeModule>("filewatch");
    auto lg = std::make_unique<FakeModule>("logs");
    // The pointers must be taken before the moves below, which leave fw and lg null.
    filewatch = fw.get();
    logs = lg.get();
    registry.registerModules(std::move(fw));
    registry.registerModules(std::move(lg));
    // No id and no server key are set, so the first run of a new host takes the registration path.
    Config c;
    c.Server.Address = address;
    c.Server.Protocol = protocol;
    c.GroupKey = "group-7";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
  }

  // One run against the server; returns the log.
  std::string run(ApiInterface& api) {
    // Capturing starts anew on each call, so the returned log covers this run alone and a search
    // cannot match a line from an earlier one.
    CapturedOutput out;
    // The API is passed as a callable that returns a reference, so the exchange uses the caller's
    // object and the test can inspect it afterwards. newUuidV4 supplies the id for a host that has
    // none.
    sendMessages(registry, *settings, [&api]() -> ApiInterface& { return api; }, newUuidV4);
    return out.log();
  }
};

// A host against a server in memory that issues "key-1" at registration.
struct Agent : Host {
  FakeApi api;

  Agent() {
    api.onRegister = [](const RegistrationDto&) {
      return Result<RegistrationResponseDto>(RegistrationResponseDto{"key-1", "/etc/halvora_agent/ca.pem"});
    };
  }
  // This overload hides the one in Host, so the call has to be qualified.
  std::string run() { return Host::run(api); }

  // The server answers the next updates with this JSON text, read as the
  // client reads it.
  void answerUpdates(const std::string& json) {
    // All numbers become doubles, as on the JSON wire: a 3 in the text reaches a task as 3.0,
    // which is why the tests compare with Value(3.0).
    auto parsed = parseJson(json, JsonNumbers::AllDoubles);
    UpdateResponseDto answer;
    // Failed parsing short-circuits before *parsed is read. The test is then marked as failed and
    // the unfilled answer is installed all the same.
    EXPECT_TRUE(parsed && fromValue(*parsed, answer, kJsonWire)) << json;
    // The handler holds its own copy because it is called after this function returns. It answers
    // every later update until it is replaced.
    api.onUpdate = [answer](const UpdateDto&) { return Result<UpdateResponseDto>(answer); };
  }
};

TEST(Exchange, FirstRunGeneratesIdSavesAndRegistersWithoutUpdate) {
  Agent a;
  std::string log = a.run();
  std::string id = a.settings->id();
  // The third group must begin with 4 and the fourth with 8, 9, a or b, the form of a random UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(a.settings->serverKey(), "key-1");
  EXPECT_EQ(a.settings->serverCa(), "/etc/halvora_agent/ca.pem");
  // The file is read back to show that the id and both credentials reached the disk, not just the
  // settings object.
  std::string file = testing::readFileOrDie(a.dir.file("halvora_agent.yaml"));
  EXPECT_NE(file.find("id: " + id + "\n"), std::string::npos);
  EXPECT_NE(file.find("    key: key-1\n"), std::string::npos);
  EXPECT_NE(file.find("    ca: /etc/halvora_agent/ca.pem\n"), std::string::npos);

  ASSERT_EQ(a.api.registrations.size(), 1u);
  const RegistrationDto& sent = a.api.registrations[0];
  EXPECT_EQ(sent.Id, id);
  EXPECT_EQ(sent.GroupKey, "group-7");
  EXPECT_TRUE(sent.Data.contains("filewatch"));
  // A run that registers sends no update; tasks and state have to wait for the next run.
  EXPECT_TRUE(a.api.updates.empty());
  EXPECT_NE(log.find("SendMessages: module data keys: [filewatch logs modules]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SendMessages: NO ClamAV data in payload!\n"), std::string::npos);
}

TEST(Exchange, UpdateRunsTasksAndHandsOverServerState) {
  Agent a;
  a.run();  // registers
  // The answer mixes valid entries with ones of the wrong type: a number among the patterns, a
  // numeric password, a text in place of a watched file and an unknown state key. Wrong entries
  // must be dropped one by one without losing their neighbours.
  a.answerUpdates(R"({"tasks":{"t1":{"id":"1","module":"filewatch","command":"ok","data":{"n":3}},
                               "t2":{"id":"2","module":"logs","command":"ok"}},
                      "state":{
    "filewatch":{"exclude_patterns":["*.log", 7, "/etc/x"]},
    "loki":{"endpoint":"https://loki","username":"u","password":12},
    "logs_config":{"watched_files":[{"labels":{"a":"b","n":1},"enabled":"false"},"skip",{"path":"/p","enabled":false}]},
    "other":1}})");
  std::string log = a.run();

  ASSERT_EQ(a.api.updates.size(), 1u);
  const UpdateDto& sent = a.api.updates[0];
  EXPECT_EQ(sent.Id, a.settings->id());
  EXPECT_EQ(sent.AuthKey, "key-1");
  EXPECT_TRUE(sent.Data.contains("logs"));

  ASSERT_EQ(a.filewatch->ran.size(), 1u);
  EXPECT_EQ(a.filewatch->ran[0], (ValueMap{{"n", Value(3.0)}})) << "the task's data as the server sent it";
  ASSERT_EQ(a.logs->ran.size(), 1u);
  EXPECT_TRUE(a.logs->ran[0].empty()) << "a task without data gets no arguments";

  // The 7 between the two strings is skipped, and the log line counts the two patterns that
  // remain.
  EXPECT_EQ(a.filewatch->patterns, (std::vector<std::string>{"*.log", "/etc/x"}));
  EXPECT_NE(log.find("Updated filewatch exclusion patterns: 2 patterns\n"), std::string::npos) << log;
  ASSERT_TRUE(a.logs->loki);
  EXPECT_EQ(a.logs->loki->Endpoint, "https://loki");
  EXPECT_EQ(a.logs->loki->Password, "") << "a number is not a password";
  ASSERT_TRUE(a.logs->files);
  // Of three entries only the plain text "skip" is dropped. The map without a path is kept with an
  // empty one, and its numeric label n is left out.
  ASSERT_EQ(a.logs->files->size(), 2u);
  EXPECT_EQ((*a.logs->files)[0].Path, "");
  EXPECT_EQ((*a.logs->files)[0].Labels, (std::map<std::string, std::string>{{"a", "b"}}));
  // The text "false" is not a boolean and leaves the field unset, while the real false of the
  // second entry is stored as such.
  EXPECT_FALSE((*a.logs->files)[0].Enabled.has_value());
  EXPECT_EQ((*a.logs->files)[1].Enabled, std::optional<bool>(false));
  EXPECT_EQ(log.find("https://loki"), std::string::npos) << "credentials are not logged";
}

TEST(Exchange, FailingTaskStopsTheRestAndTheState) {
  Agent a;
  a.run();
  // The failing task a has to run before b for this to show anything. Its error then ends the run:
  // b is not executed and the exclusion patterns are not handed over.
  a.answerUpdates(R"({"tasks":{"a":{"module":"filewatch","command":"fail","data":{"n":1}},
                               "b":{"module":"logs","command":"ok"}},
                      "state":{"filewatch":{"exclude_patterns":[]}}})");
  std::string log = a.run();
  ASSERT_EQ(a.filewatch->ran.size(), 1u);
  EXPECT_EQ(a.filewatch->ran[0], (ValueMap{{"n", Value(1.0)}}));
  EXPECT_TRUE(a.logs->ran.empty());
  EXPECT_FALSE(a.filewatch->patterns.has_value());
  EXPECT_NE(log.find("task failed on purpose\n"), std::string::npos);

  a.answerUpdates(R"({"tasks":{"x":{"module":"nosuch","command":"ok"}}})");
  log = a.run();
  // A task for an unknown module is reported by name, and the earlier failure did not keep this
  // run from sending its update.
  EXPECT_NE(log.find("module 'nosuch' not registered\n"), std::string::npos);

  a.answerUpdates(R"({"state":{"filewatch":{"exclude_patterns":[]}}})");
  log = a.run();
  // Equality holds only if the optional has a value, so this proves that an empty list was
  // delivered; after the failed task above it was still unset.
  EXPECT_EQ(a.filewatch->patterns, std::vector<std::string>{});
  EXPECT_NE(log.find("Updated filewatch exclusion patterns: 0 patterns\n"), std::string::npos);
  // Three updates for four runs, since the first run only registered.
  EXPECT_EQ(a.api.updates.size(), 3u);
}

TEST(Exchange, FailedRequestsAreLoggedAndChangeNothing) {
  Agent a;
  a.api.onRegister = [](const RegistrationDto&) {
    return Result<RegistrationResponseDto>(fail("expect status code 200 got 500 "));
  };
  std::string log = a.run();
  // A refused registration stores no key, so the next run would register again, under the id
  // already generated.
  EXPECT_TRUE(a.settings->serverKey().empty());
  EXPECT_FALSE(a.settings->id().empty()) << "the id is kept for the next try";
  EXPECT_NE(log.find("expect status code 200 got 500 \n"), std::string::npos) << log;

  // Setting the key by hand moves the host to the update path, so the second kind of failure can
  // be tested without a successful registration.
  a.settings->setCredentials("key-1", "");
  a.api.onUpdate = [](const UpdateDto&) { return Result<UpdateResponseDto>(fail("server unreachable")); };
  log = a.run();
  EXPECT_NE(log.find("server unreachable\n"), std::string::npos) << log;
  EXPECT_TRUE(a.filewatch->ran.empty());
  // A failed update does not discard the key, so the agent stays registered.
  EXPECT_EQ(a.settings->serverKey(), "key-1");
}

// Registration and an update on the wire, in the default encoding.
TEST(Exchange, RegistersThenUpdatesThroughTheDevelopmentServer) {
  DevServer server{HALVORA_DEVSERVER_BINARY, {"--quiet"}};
  Host a(server.url(), "messagepack");
  ApiService api(*a.settings);
  // Picks the requests for one path out of the server's record and returns copies. The body
  // pointers taken below point into these vectors and are valid only while the vectors live.
  auto requestsTo = [&server](const std::string& path) {
    std::vector<Value> out;
    for (auto& r : server.requests()) {
      if (const std::string* p = r.findString("path"); p != nullptr && *p == path) out.push_back(r);
    }
    return out;
  };

  a.run(api);
  EXPECT_FALSE(a.settings->serverKey().empty());
  auto regs = requestsTo("/api/registration");
  ASSERT_EQ(regs.size(), 1u);
  const Value* body = regs[0].find("body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body->findString("id"), a.settings->id());
  EXPECT_EQ(*body->findString("groupKey"), "group-7");
  EXPECT_NE(body->find("data")->find("filewatch"), nullptr);
  EXPECT_TRUE(requestsTo("/api/update").empty());

  // Tasks and state are queued after registration, so the second run is the one that receives them
  // in its update answer.
  server.writeData("queue/tasks.json", R"({"t1":{"id":"1","module":"filewatch","command":"ok","data":{"n":3}}})");
  server.writeData("queue/state.json", R"({"filewatch":{"exclude_patterns":["*.log"]}})");
  std::string log = a.run(api);
  auto updates = requestsTo("/api/update");
  ASSERT_EQ(updates.size(), 1u);
  body = updates[0].find("body");
  EXPECT_EQ(*body->findString("id"), a.settings->id());
  // The update must carry the key that the server issued in the first run.
  EXPECT_EQ(*body->findString("authKey"), a.settings->serverKey());
  ASSERT_EQ(a.filewatch->ran.size(), 1u);
  // The same 3 arrives as a double through JSON, so a module has to accept either kind of number.
  EXPECT_EQ(a.filewatch->ran[0].at("n"), Value::sizedInt(3, IntWidth::Auto)) << "MessagePack keeps integers";
  EXPECT_EQ(a.filewatch->patterns, (std::vector<std::string>{"*.log"}));
  EXPECT_NE(log.find("Updated filewatch exclusion patterns: 1 patterns\n"), std::string::npos) << log;
}

// A registration answer too large to store is refused whole: the server
// cannot make the configuration file unreadable and the host forget it.
TEST(Exchange, OversizedRegistrationAnswerIsNotStored) {
  LocalHttpServer srv;
  // Only the ca is too long: 5,000,000 bytes against a limit of 1,048,576. The key beside it is
  // short and would be acceptable by itself.
  const std::string body = R"({"authKey":"key-1","ca":")" + std::string(5'000'000, 'c') + R"("})";
  srv.server().Post("/api/registration", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  srv.start();
  Host a(srv.url(), "json");
  ApiService api(*a.settings);
  std::string log = a.run(api);
  EXPECT_NE(log.find("registration answer refused: ca of 5000000 bytes is longer than 1048576 bytes\n"),
            std::string::npos)
      << log.substr(0, 2000);
  // The short key is dropped along with the ca, so no half of the answer is kept.
  EXPECT_EQ(a.settings->serverKey(), "");
  EXPECT_EQ(a.settings->serverCa(), "");
  std::string file = testing::readFileOrDie(a.dir.file("halvora_agent.yaml"));
  EXPECT_NE(file.find("id: " + a.settings->id() + "\n"), std::string::npos) << "the id saved before registering";
  EXPECT_NE(file.find("    key: \"\"\n"), std::string::npos);
  // Had the ca been written, the file would hold at least 5,000,000 bytes.
  EXPECT_LT(file.size(), 10'000u);
}

// Server text in the exchange's log lines (errors naming the server's module
// and command names, error bodies) is escaped and clipped: it cannot forge
// lines or flood the log.
TEST(Exchange, ServerTextInLogLinesIsEscapedAndClipped) {
  // Begins with a real line break, so finding this text in a log means that server text started a
  // line of its own.
  const std::string forged = "\n2026/01/01 00:00:00 FORGED";
  Agent a;
  a.run();
  // Inside the raw string \n is a JSON escape, and parsing turns it into a real line break in the
  // module name. The log must show it as a backslash and an n.
  a.answerUpdates(R"({"tasks":{"x":{"module":"no\n2026/01/01 00:00:00 FORGED","command":"ok"}}})");
  std::string log = a.run();
  EXPECT_NE(log.find("module 'no\\n2026/01/01 00:00:00 FORGED' not registered\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(forged), std::string::npos) << log;

  const std::string error = "expect status code 200 got 500 a" + forged + std::string(3'000'000, 'p');
  a.api.onUpdate = [&](const UpdateDto&) { return Result<UpdateResponseDto>(fail(error)); };
  log = a.run();
  EXPECT_NE(log.find("expect status code 200 got 500 a\\n2026/01/01 00:00:00 FORGED"), std::string::npos);
  // The note gives the size of the text before escaping and clipping: 32 bytes of prefix, 27 of
  // forged line and 3,000,000 of filler make 3000059.
  EXPECT_NE(log.find("... (" + std::to_string(error.size()) + " bytes)\n"), std::string::npos) << log.substr(0, 300);
  EXPECT_EQ(log.find(forged), std::string::npos);
  EXPECT_LT(log.size(), 8192u);

  // A new host is needed because the first one already has a key and would send an update instead
  // of registering.
  Host fresh;
  FakeApi refusing;
  refusing.onRegister = [&](const RegistrationDto&) {
    return Result<RegistrationResponseDto>(fail("expect status code 200 got 403 no" + forged));
  };
  log = fresh.run(refusing);
  EXPECT_NE(log.find("expect status code 200 got 403 no\\n2026/01/01 00:00:00 FORGED\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(forged), std::string::npos);
}

// Calls the parser directly with values built in code. An element that is not a map is dropped,
// while a map is kept even if none of its fields has the right type.
TEST(Exchange, ParseWatchedFiles) {
  ValueList raw{Value("not a map"),
                Value(ValueMap{{"path", Value("/var/log/syslog")},
                               {"labels", Value(ValueMap{{"job", Value("sys")}, {"n", Value(1.0)}})},
                               {"enabled", Value(true)}}),
                Value(ValueMap{{"path", Value(3)}, {"labels", Value("x")}})};
  auto files = parseWatchedFiles(raw);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "/var/log/syslog");
  // Labels are text only, so the numeric n is left out and job stays.
  EXPECT_EQ(files[0].Labels, (std::map<std::string, std::string>{{"job", "sys"}}));
  EXPECT_EQ(files[0].Enabled, std::optional<bool>(true));
  // A numeric path and a text in place of the labels both fall back to empty values, and the
  // missing enabled flag stays unset instead of becoming false.
  EXPECT_EQ(files[1].Path, "");
  EXPECT_TRUE(files[1].Labels.empty());
  EXPECT_FALSE(files[1].Enabled.has_value());
}

}  // namespace
}  // namespace halvora
