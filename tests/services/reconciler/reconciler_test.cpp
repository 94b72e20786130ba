// Reconciliation passes against the development server, with fake modules in
// a local registry.
#include "services/reconciler/reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_module.h"
#include "services/api/api_service.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DevServer;
using testing::FakeModule;
using testing::TempDir;

constexpr const char* kKey = "s3cret-key-0123456789";

// A registry, settings, client and reconciler against one development server.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& serverFlags = {}) : server_(HALVORA_DEVSERVER_BINARY, serverFlags) {
    Config c;
    c.Server.Address = server_.url();
    c.Server.Key = kKey;
    c.Id = "agent-1";
    settings_ = std::make_unique<SettingsService>(c, dir_.file("halvora_agent.yaml"));
    api_ = std::make_unique<ApiService>(*settings_);
  }

  DevServer& server() { return server_; }

  FakeModule& add(const std::string& name) {
    auto m = std::make_unique<FakeModule>(name);
    FakeModule& ref = *m;
    registry_.registerModules(std::move(m));
    return ref;
  }

  void desire(const std::string& json) { server_.writeData("desired_state.json", json); }

  struct Pass {
    Status status;
    std::string log;
  };
  Pass run() {
    ReconcilerService reconciler(registry_, *api_, *settings_, std::chrono::seconds(300));
    ::testing::internal::CaptureStderr();
    Status st = reconciler.reconcileState();
    return {st, ::testing::internal::GetCapturedStderr()};
  }

  // The bodies the server received on a path, oldest first.
  std::vector<Value> bodies(const std::string& path) const {
    std::vector<Value> out;
    for (const auto& r : server_.requests()) {
      if (*r.findString("path") == path) out.push_back(*r.find("body"));
    }
    return out;
  }
  std::vector<Value> reports() const { return bodies("/api/reconciliation-result"); }

 private:
  DevServer server_;
  TempDir dir_;
  std::unique_ptr<SettingsService> settings_;
  std::unique_ptr<ApiService> api_;
  Registry registry_;
};

ReconciliationResult changed(const std::string& name, size_t changes) {
  ReconciliationResult r{name, std::vector<ChangeRecord>{}, true, ""};
  for (size_t i = 0; i < changes; ++i) {
    r.ChangesApplied->push_back(ChangeRecord{"install", "pkg" + std::to_string(i), Value(), Value("1.0"), true, ""});
  }
  return r;
}

TEST(Reconciler, ServerWithoutTheDesiredStateApiAppliesNothing) {
  Harness h;
  FakeModule& apt = h.add("apt");
  for (int pass = 0; pass < 2; ++pass) {
    auto p = h.run();
    ASSERT_TRUE(p.status) << p.status.error().message();
    EXPECT_THAT(p.log, HasSubstr(" Starting state reconciliation...\n"));
    EXPECT_THAT(p.log, HasSubstr(" Server does not support desired state API, falling back to legacy mode\n"));
    EXPECT_THAT(p.log, HasSubstr(" No desired state configuration received from server\n"));
    EXPECT_THAT(p.log, Not(HasSubstr("DESIRED STATE RESPONSE")));
    EXPECT_THAT(p.log, Not(HasSubstr("State reconciliation completed successfully")));
  }
  EXPECT_TRUE(apt.validated().empty());
  EXPECT_TRUE(apt.applied().empty());
  EXPECT_EQ(h.bodies("/api/desired-state").size(), 2u);
  EXPECT_TRUE(h.reports().empty());
}

TEST(Reconciler, EmptyOrMissingConfigEndsThePassQuietly) {
  for (const char* answer : {R"({"version":3})", R"({"version":3,"config":{}})", R"({"version":3,"config":null})"}) {
    Harness h;
    FakeModule& os = h.add("os");
    h.desire(answer);
    auto p = h.run();
    ASSERT_TRUE(p.status) << answer;
    EXPECT_THAT(p.log, HasSubstr(" No desired state configuration received from server\n")) << answer;
    EXPECT_TRUE(os.applied().empty());
    EXPECT_TRUE(h.reports().empty());
  }
}

TEST(Reconciler, SendsEveryRunnableModulesStateWithTheKeyMaskedInTheLog) {
  Harness h;
  FakeModule& os = h.add("os");
  os.currentState = Value(ValueMap{{"hostname", Value("web-1")}, {"timezone", Value("UTC")}});
  FakeModule& pci = h.add("pci");
  pci.currentState = fail("lshw is missing");
  pci.data = ValueMap{{"devices", Value(ValueList{})}};
  FakeModule& gone = h.add("clamav");
  gone.canRun = false;  // could run at start, no longer can

  auto p = h.run();
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_THAT(p.log, HasSubstr(" Module clamav cannot run on this system\n"));
  EXPECT_THAT(p.log, HasSubstr(" Failed to get current state from pci: lshw is missing\n"));

  auto sent = h.bodies("/api/desired-state");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].findString("agent_id"), "agent-1");
  EXPECT_EQ(*sent[0].findString("auth_key"), kKey);
  const Value expectedState(ValueMap{{"os", os.currentState.value()}, {"pci", Value(pci.data)}});
  EXPECT_EQ(*sent[0].find("current_state"), expectedState);

  // The log shows what was sent, except the key.
  EXPECT_THAT(p.log, Not(HasSubstr(kKey)));
  auto at = p.log.find("DESIRED STATE REQUEST: ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = p.log.substr(at, p.log.find('\n', at) - at);
  EXPECT_THAT(line, HasSubstr(R"("agent_id":"agent-1","auth_key":"***","current_state":{"os":{"hostname":"web-1")"));
}

TEST(Reconciler, ReportsValidAndInvalidConfigurationsAgainstTheVersion) {
  Harness h;
  FakeModule& apt = h.add("apt");
  apt.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> { return changed("apt", 2); };
  FakeModule& os = h.add("os");
  os.validate = [](const Value&) -> Status { return fail("hostname must be a string"); };
  h.desire(R"({"version":7,"config":{"apt":{"packages":{"curl":"latest"}},"os":{"hostname":5}}})");

  auto p = h.run();
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_THAT(p.log, HasSubstr(R"( DESIRED STATE RESPONSE: {"config":{"apt":)"));
  EXPECT_THAT(p.log, HasSubstr(" Reconciling module: apt\n"));
  EXPECT_THAT(p.log, HasSubstr(" Successfully reconciled apt with 2 changes\n"));
  EXPECT_THAT(p.log, HasSubstr(" Invalid configuration for os: hostname must be a string\n"));
  EXPECT_THAT(p.log, Not(HasSubstr("Reconciling module: os")));
  EXPECT_THAT(p.log, HasSubstr(" State reconciliation completed successfully\n"));

  // The module gets its own entry of the configuration.
  ASSERT_EQ(apt.applied().size(), 1u);
  EXPECT_EQ(apt.applied()[0], Value(ValueMap{{"packages", Value(ValueMap{{"curl", Value("latest")}})}}));
  EXPECT_TRUE(os.applied().empty());

  auto reports = h.reports();
  ASSERT_EQ(reports.size(), 1u);
  const Value& report = reports[0];
  EXPECT_EQ(report.find("version")->toInt64(), 7);
  EXPECT_EQ(*report.findString("agent_id"), "agent-1");
  EXPECT_EQ(*report.findString("auth_key"), kKey);
  const ValueList& results = report.find("results")->asList();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(*results[0].findString("moduleName"), "apt");
  EXPECT_EQ(*results[0].find("success"), Value(true));
  EXPECT_EQ(results[0].find("changesApplied")->asList().size(), 2u);
  EXPECT_EQ(results[0].find("errorMessage"), nullptr);
  EXPECT_EQ(*results[1].findString("moduleName"), "os");
  EXPECT_EQ(*results[1].find("success"), Value(false));
  ASSERT_NE(results[1].find("changesApplied"), nullptr);
  EXPECT_TRUE(results[1].find("changesApplied")->isNull());
  EXPECT_EQ(*results[1].findString("errorMessage"), "Invalid configuration: hostname must be a string");
}

TEST(Reconciler, EachModuleOutcomeIsLoggedAndReportedByItsKind) {
  Harness h;
  FakeModule& broken = h.add("broken");
  broken.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> {
    return fail("apt-get: exit status 100");
  };
  FakeModule& failing = h.add("failing");
  failing.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> {
    ReconciliationResult r = changed("failing", 1);
    r.Success = false;
    r.ErrorMessage = "1 package failed";
    return r;
  };
  FakeModule& quiet = h.add("quiet");  // neither result nor error
  FakeModule& idle = h.add("idle");
  idle.canRun = false;
  h.desire(R"({"version":2,"config":{"broken":{},"failing":{},"ghost":{"x":1},"idle":{},"quiet":{"a":1}}})");

  auto p = h.run();
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_THAT(p.log, HasSubstr(" Failed to reconcile broken: apt-get: exit status 100\n"));
  EXPECT_THAT(p.log, HasSubstr(" Reconciliation failed for failing: 1 package failed\n"));
  EXPECT_THAT(p.log, HasSubstr(" Unknown module in desired state: ghost\n"));
  EXPECT_THAT(p.log, HasSubstr(" Module idle cannot run on this system\n"));
  EXPECT_THAT(p.log, HasSubstr(" Reconciling module: quiet\n"));
  EXPECT_EQ(quiet.applied().size(), 1u);
  EXPECT_TRUE(idle.validated().empty());

  auto reports = h.reports();
  ASSERT_EQ(reports.size(), 1u);
  const ValueList& results = reports[0].find("results")->asList();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(*results[0].findString("moduleName"), "broken");
  EXPECT_TRUE(results[0].find("changesApplied")->isNull());
  EXPECT_EQ(*results[0].findString("errorMessage"), "apt-get: exit status 100");
  // A result the module made is sent as it made it.
  EXPECT_EQ(*results[1].findString("moduleName"), "failing");
  EXPECT_EQ(*results[1].findString("errorMessage"), "1 package failed");
  const Value& change = results[1].find("changesApplied")->asList().at(0);
  EXPECT_EQ(*change.findString("action"), "install");
  EXPECT_EQ(change.find("oldValue"), nullptr);
  EXPECT_EQ(*change.findString("newValue"), "1.0");
}

TEST(Reconciler, NothingToReportSendsNoReport) {
  Harness h;
  FakeModule& quiet = h.add("quiet");
  h.desire(R"({"version":4,"config":{"ghost":{},"phantom":{"a":[1,2]},"quiet":{}}})");
  auto p = h.run();
  ASSERT_TRUE(p.status);
  EXPECT_THAT(p.log, HasSubstr(" Unknown module in desired state: ghost\n"));
  EXPECT_THAT(p.log, HasSubstr(" Unknown module in desired state: phantom\n"));
  EXPECT_EQ(quiet.applied().size(), 1u);
  EXPECT_TRUE(h.reports().empty());
  EXPECT_THAT(p.log, HasSubstr(" State reconciliation completed successfully\n"));
}

// An error answer must never pass for "nothing to do", whatever its body.
TEST(Reconciler, ErrorAnswerToTheDesiredStateRequestFailsThePass) {
  struct Case {
    const char* status;
    const char* line;
  } cases[] = {
      {"500", "500 Internal Server Error"},
      {"401", "401 Unauthorized"},
      {"201", "201 Created"},
  };
  for (const auto& c : cases) {
    Harness h({"--desired-state-status", c.status});
    FakeModule& apt = h.add("apt");
    h.desire(R"({"version":1,"config":{"apt":{}}})");
    auto p = h.run();
    ASSERT_FALSE(p.status) << c.status;
    EXPECT_EQ(p.status.error().message(), std::string("failed to get desired state: server error: ") + c.line);
    EXPECT_TRUE(apt.validated().empty()) << c.status;
    EXPECT_TRUE(h.reports().empty()) << c.status;
    EXPECT_THAT(p.log, Not(HasSubstr("State reconciliation completed successfully")));
  }
}

TEST(Reconciler, UnreachableServerFailsThePassWithTheTransportError) {
  TempDir dir;
  Config c;
  // A privileged port nothing listens on; a freed ephemeral port could be
  // taken by another test's server meanwhile.
  const std::string address = "http://127.0.0.1:9";
  c.Server.Address = address;
  SettingsService settings(c, dir.file("halvora_agent.yaml"));
  ApiService api(settings);
  Registry registry;
  ReconcilerService reconciler(registry, api, settings, std::chrono::seconds(0));
  auto st = reconciler.reconcileState();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to get desired state: Post \"" + address + "/api/desired-state\": "));
}

TEST(Reconciler, ReportAnswersNeverFailThePass) {
  struct Case {
    const char* status;
    const char* logged;  // nullptr: no line about the report
  } cases[] = {
      {"404", " Server does not support reconciliation results API\n"},
      {"500", " Failed to report reconciliation results: server error: 500 Internal Server Error\n"},
      {"400", " Failed to report reconciliation results: server error: 400 Bad Request\n"},
      {"202", nullptr},
  };
  for (const auto& c : cases) {
    Harness h({"--reconciliation-status", c.status});
    FakeModule& apt = h.add("apt");
    apt.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> { return changed("apt", 0); };
    h.desire(R"({"version":9,"config":{"apt":{}}})");
    auto p = h.run();
    ASSERT_TRUE(p.status) << c.status << ": " << p.status.error().message();
    EXPECT_THAT(p.log, HasSubstr(" Successfully reconciled apt with 0 changes\n"));
    if (c.logged != nullptr) {
      EXPECT_THAT(p.log, HasSubstr(c.logged)) << c.status;
    } else {
      EXPECT_THAT(p.log, Not(HasSubstr("reconciliation results"))) << c.status;
    }
    EXPECT_THAT(p.log, HasSubstr(" State reconciliation completed successfully\n")) << c.status;
    // Sent once, never again.
    EXPECT_EQ(h.reports().size(), 1u) << c.status;
  }
}

TEST(Reconciler, IntervalFollowsTheConfiguration) {
  struct Case {
    int64_t configured;
    int64_t seconds;
  } cases[] = {{0, 300}, {-5, 300}, {1, 1}, {90, 90}, {86400, 86400}};
  for (const auto& c : cases) {
    Config config;
    config.Agent.UpdateInterval = c.configured;
    EXPECT_EQ(ReconcilerService::intervalFrom(config).count(), c.seconds) << c.configured;
  }
  // Beyond what a duration in nanoseconds holds, the interval stays finite and positive.
  Config huge;
  huge.Agent.UpdateInterval = std::numeric_limits<int64_t>::max();
  EXPECT_GT(ReconcilerService::intervalFrom(huge).count(), 9'000'000'000LL);
  EXPECT_GT(std::chrono::nanoseconds(ReconcilerService::intervalFrom(huge)).count(), 0);
}

}  // namespace
}  // namespace halvora
