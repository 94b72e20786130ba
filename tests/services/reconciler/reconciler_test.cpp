// Reconciliation passes with fake modules in a local registry, against a
// server in memory; one pass goes through the development server.
#include "services/reconciler/reconciler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_module.h"
#include "services/api/api_service.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/fake_api.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedOutput;
using testing::DevServer;
using testing::FakeApi;
using testing::FakeModule;
using testing::TempDir;

// The wire test searches for this text in the request bodies, where it must stand, and in the log,
// where it must not. It has to be a string that nothing else in the log would contain.
constexpr const char* kKey = "s3cret-key-0123456789";

// What one pass leaves behind for the checks. The log is a copy, so it can be read after the
// capture that took it has ended.
struct Pass {
  Status status;
  std::string log;
};

// One pass of a reconciler over the registry, with the log it wrote.
Pass runPass(Registry& registry, ApiInterface& api) {
  // A fresh reconciler is built for each pass, so two passes share nothing but the registry and
  // the server. The interval plays no part, because the pass is started directly rather than
  // waited for.
  ReconcilerService reconciler(registry, api, std::chrono::seconds(300));
  // The capture has to exist before the pass starts and until its log is read. The return
  // statement below copies the log before this object is destroyed.
  CapturedOutput out;
  Status st = reconciler.reconcileState();
  return {st, out.log()};
}

// A registry and a reconciler against a server in memory that takes every
// report.
class Harness {
 public:
  // Accepting reports is the starting behaviour. A test about failing reports replaces this
  // callback after construction and before it calls run().
  Harness() {
    api.onResults = [](int64_t, const std::vector<ReconciliationResult>&) { return Status(); };
  }

  // The registry owns the module. The reference is taken before the pointer is moved and stays
  // good, since moving a unique_ptr does not move the object it points to. Names must differ
  // within one harness, as the registry drops a second module with a known name. It also leaves
  // out a module that cannot run when it is registered, so tests turn canRun off after this call.
  FakeModule& add(const std::string& name) {
    auto m = std::make_unique<FakeModule>(name);
    FakeModule& ref = *m;
    registry_.registerModules(std::move(m));
    return ref;
  }

  // The server answers the desired state request with this JSON text, read
  // as the client reads it.
  void desire(const std::string& json) {
    // In this mode a number such as the 7 in "version":7 reaches fromValue as a double and has to
    // come out as an integer version. The version checks on the reports depend on that.
    auto parsed = parseJson(json, JsonNumbers::AllDoubles);
    DesiredState desired;
    // The check on parsed comes first, so a text that is not JSON is never dereferenced. A failure
    // here marks the test as failed but does not stop it; the JSON text in the message shows which
    // answer was bad.
    EXPECT_TRUE(parsed && fromValue(*parsed, desired, kJsonWire)) << json;
    // The callback holds its own copy of the desired state, because the local one is gone when a
    // pass runs. Each later request gets the same answer, whatever state was sent with it.
    api.onDesiredState = [desired](const ValueMap&) { return Result<std::optional<DesiredState>>(desired); };
  }

  Pass run() { return runPass(registry_, api); }

  FakeApi api;

 private:
  Registry registry_;
};

// Builds a successful result with the given number of changes: changed("apt", 2) lists pkg0 and
// pkg1. With 0 the list is present but empty, which is not the same as the std::nullopt that a
// result without any change list carries.
ReconciliationResult changed(const std::string& name, size_t changes) {
  ReconciliationResult r{name, std::vector<ChangeRecord>{}, true, ""};
  for (size_t i = 0; i < changes; ++i) {
    r.ChangesApplied->push_back(ChangeRecord{"install", "pkg" + std::to_string(i), Value(), Value("1.0"), true, ""});
  }
  return r;
}

// A server that has no desired state to give is a normal case: the pass succeeds and touches no
// module. Running it twice shows that the first such answer does not stop later passes from asking
// again.
TEST(Reconciler, ServerWithoutTheDesiredStateApiAppliesNothing) {
  Harness h;
  // A successful Result that holds std::nullopt means there is nothing to apply. An error in its
  // place would fail the pass, as a later test checks.
  h.api.onDesiredState = [](const ValueMap&) { return Result<std::optional<DesiredState>>(std::nullopt); };
  FakeModule& apt = h.add("apt");
  for (int pass = 0; pass < 2; ++pass) {
    auto p = h.run();
    ASSERT_TRUE(p.status) << p.status.error().message();
    EXPECT_THAT(p.log, HasSubstr(" Starting state reconciliation...\n"));
    EXPECT_THAT(p.log, HasSubstr(" No desired state configuration received from server\n"));
    // The pass returns early here, so the line that marks a full reconciliation must be absent.
    EXPECT_THAT(p.log, Not(HasSubstr("State reconciliation completed successfully")));
  }
  EXPECT_TRUE(apt.validated().empty());
  EXPECT_TRUE(apt.applied().empty());
  // One request per pass: the current state is sent each time, before it is known whether the
  // server has an answer.
  EXPECT_EQ(h.api.currentStates.size(), 2u);
  EXPECT_TRUE(h.api.reports.empty());
}

TEST(Reconciler, EmptyOrMissingConfigEndsThePassQuietly) {
  // A version alone does not make a configuration. A missing config, an empty one and a null one
  // must all end the pass in the same way as no answer at all.
  for (const char* answer : {R"({"version":3})", R"({"version":3,"config":{}})", R"({"version":3,"config":null})"}) {
    Harness h;
    FakeModule& os = h.add("os");
    h.desire(answer);
    auto p = h.run();
    ASSERT_TRUE(p.status) << answer;
    EXPECT_THAT(p.log, HasSubstr(" No desired state configuration received from server\n")) << answer;
    EXPECT_TRUE(os.applied().empty());
    EXPECT_TRUE(h.api.reports.empty());
  }
}

// Shows the three ways a module can enter the state sent to the server: by its current state, by
// its module data when reading that state fails, or not at all when it cannot run.
TEST(Reconciler, SendsEveryRunnableModulesState) {
  Harness h;
  h.api.onDesiredState = [](const ValueMap&) { return Result<std::optional<DesiredState>>(std::nullopt); };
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
  // Stops the test here if no request was recorded, since the next check reads the first entry.
  ASSERT_EQ(h.api.currentStates.size(), 1u);
  // A module without a current state sends its module data instead.
  EXPECT_EQ(h.api.currentStates[0], (ValueMap{{"os", os.currentState.value()}, {"pci", Value(pci.data)}}));
}

// One module is applied and the other is refused by its own validation. Both end up in a single
// report, so the server learns about the refusal too, and the pass itself still succeeds.
TEST(Reconciler, ReportsValidAndInvalidConfigurationsAgainstTheVersion) {
  Harness h;
  FakeModule& apt = h.add("apt");
  apt.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> { return changed("apt", 2); };
  FakeModule& os = h.add("os");
  os.validate = [](const Value&) -> Status { return fail("hostname must be a string"); };
  h.desire(R"({"version":7,"config":{"apt":{"packages":{"curl":"latest"}},"os":{"hostname":5}}})");

  auto p = h.run();
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_THAT(p.log, HasSubstr(" Reconciling module: apt\n"));
  EXPECT_THAT(p.log, HasSubstr(" Successfully reconciled apt with 2 changes\n"));
  EXPECT_THAT(p.log, HasSubstr(" Invalid configuration for os: hostname must be a string\n"));
  // Validation comes before this log line and before the module is asked to change anything, so a
  // refused configuration leaves no trace of an attempt.
  EXPECT_THAT(p.log, Not(HasSubstr("Reconciling module: os")));
  EXPECT_THAT(p.log, HasSubstr(" State reconciliation completed successfully\n"));

  // The module gets its own entry of the configuration.
  ASSERT_EQ(apt.applied().size(), 1u);
  EXPECT_EQ(apt.applied()[0], Value(ValueMap{{"packages", Value(ValueMap{{"curl", Value("latest")}})}}));
  EXPECT_TRUE(os.applied().empty());

  ASSERT_EQ(h.api.reports.size(), 1u);
  // The report repeats the version of the configuration it answers, here 7, so the results can be
  // matched to it.
  const auto& [version, results] = h.api.reports[0];
  EXPECT_EQ(version, 7);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(toValue(results[0]), toValue(changed("apt", 2)));
  // For a refused configuration the reconciler builds the result itself. It has no change list,
  // and its message is the validation error behind the prefix "Invalid configuration: ".
  EXPECT_EQ(toValue(results[1]),
            toValue(ReconciliationResult{"os", std::nullopt, false, "Invalid configuration: hostname must be a string"}));
}

// Five configured names give two results. An error from broken is turned into a result, and the
// failed result of failing is passed on. The other three are seen in the log alone: quiet returns
// nothing, ghost is not registered and idle cannot run. None of them stops the modules after it or
// fails the pass.
TEST(Reconciler, EachModuleOutcomeIsLoggedAndReportedByItsKind) {
  Harness h;
  FakeModule& broken = h.add("broken");
  broken.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> {
    return fail("apt-get: exit status 100");
  };
  FakeModule& failing = h.add("failing");
  // A failed result that still lists one change, as when part of the work was done before the
  // failure. The change must reach the server along with the error message.
  ReconciliationResult failed = changed("failing", 1);
  failed.Success = false;
  failed.ErrorMessage = "1 package failed";
  failing.reconcile = [failed](const Value&) -> Result<std::optional<ReconciliationResult>> { return failed; };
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
  // The module was applied even though it produced no result, so its absence from the report comes
  // from the empty return value and not from being skipped.
  EXPECT_EQ(quiet.applied().size(), 1u);
  // Whether a module can run is checked before its configuration is validated, so idle is never
  // asked about it.
  EXPECT_TRUE(idle.validated().empty());

  ASSERT_EQ(h.api.reports.size(), 1u);
  const auto& results = h.api.reports[0].second;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(toValue(results[0]),
            toValue(ReconciliationResult{"broken", std::nullopt, false, "apt-get: exit status 100"}));
  // A result the module made is sent as it made it.
  EXPECT_EQ(toValue(results[1]), toValue(failed));
}

// With two unknown names and a module that returns no result, the result list stays empty. No
// report is sent then, but the pass still counts as completed, unlike one that received no
// configuration.
TEST(Reconciler, NothingToReportSendsNoReport) {
  Harness h;
  FakeModule& quiet = h.add("quiet");
  h.desire(R"({"version":4,"config":{"ghost":{},"phantom":{"a":[1,2]},"quiet":{}}})");
  auto p = h.run();
  ASSERT_TRUE(p.status);
  EXPECT_THAT(p.log, HasSubstr(" Unknown module in desired state: ghost\n"));
  EXPECT_THAT(p.log, HasSubstr(" Unknown module in desired state: phantom\n"));
  EXPECT_EQ(quiet.applied().size(), 1u);
  EXPECT_TRUE(h.api.reports.empty());
  EXPECT_THAT(p.log, HasSubstr(" State reconciliation completed successfully\n"));
}

// A failed request must never pass for "nothing to do".
TEST(Reconciler, FailedDesiredStateRequestFailsThePass) {
  // The texts stand for a server fault, a refused login and an answer that could not be read. The
  // pass treats them alike: it puts its own prefix before the text and returns the error without
  // touching a module.
  for (const char* error : {"server error: 500 Internal Server Error", "server error: 401 Unauthorized",
                            "failed to decode desired state: unexpected end of JSON input"}) {
    Harness h;
    h.api.onDesiredState = [error](const ValueMap&) { return Result<std::optional<DesiredState>>(fail(error)); };
    FakeModule& apt = h.add("apt");
    auto p = h.run();
    // The status must be a failure before its error may be read on the next line.
    ASSERT_FALSE(p.status) << error;
    EXPECT_EQ(p.status.error().message(), std::string("failed to get desired state: ") + error);
    EXPECT_TRUE(apt.validated().empty()) << error;
    EXPECT_TRUE(h.api.reports.empty()) << error;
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
  // The real client is used here instead of the fake one. The interval of zero does not matter,
  // since the pass is called directly.
  ReconcilerService reconciler(registry, api, std::chrono::seconds(0));
  auto st = reconciler.reconcileState();
  ASSERT_FALSE(st);
  // The comparison stops after the address because the rest is the reason the connection failed,
  // which depends on the system.
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("failed to get desired state: Post \"" + address + "/api/desired-state\": "));
}

// By the time a report is sent the changes are already made, so a refused report is logged and the
// pass still succeeds.
TEST(Reconciler, ReportFailuresNeverFailThePass) {
  struct Case {
    const char* error;   // nullptr: the report is taken
    const char* logged;  // nullptr: no line about the report
  } cases[] = {
      {nullptr, nullptr},
      {"server error: 500 Internal Server Error",
       " Failed to report reconciliation results: server error: 500 Internal Server Error\n"},
      {"server error: 400 Bad Request", " Failed to report reconciliation results: server error: 400 Bad Request\n"},
  };
  for (const auto& c : cases) {
    const std::string label = c.error != nullptr ? c.error : "taken";
    Harness h;
    // The callback refers to the table entry, which outlives the harness created in the same loop
    // step.
    h.api.onResults = [&c](int64_t, const std::vector<ReconciliationResult>&) {
      return c.error != nullptr ? Status(fail(c.error)) : Status();
    };
    FakeModule& apt = h.add("apt");
    // A result with no changes is still a result, so a report is sent. A module that returns
    // std::nullopt would leave nothing to report and this test would prove nothing.
    apt.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> { return changed("apt", 0); };
    h.desire(R"({"version":9,"config":{"apt":{}}})");
    auto p = h.run();
    ASSERT_TRUE(p.status) << label << ": " << p.status.error().message();
    EXPECT_THAT(p.log, HasSubstr(" Successfully reconciled apt with 0 changes\n"));
    if (c.logged != nullptr) {
      EXPECT_THAT(p.log, HasSubstr(c.logged)) << label;
    } else {
      // The shared end of the log message is searched for, so any line about a failed report would
      // be found.
      EXPECT_THAT(p.log, Not(HasSubstr("reconciliation results"))) << label;
    }
    EXPECT_THAT(p.log, HasSubstr(" State reconciliation completed successfully\n")) << label;
    // Sent once, never again.
    EXPECT_EQ(h.api.reports.size(), 1u) << label;
  }
}

// The whole pass on the wire: the state goes out with the agent's identity
// (the key masked in the log), the answer is applied and the result reported.
TEST(Reconciler, PassThroughTheDevelopmentServer) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  TempDir dir;
  Config c;
  c.Server.Address = server.url();
  c.Server.Key = kKey;
  c.Id = "agent-1";
  SettingsService settings(c, dir.file("halvora_agent.yaml"));
  ApiService api(settings);
  Registry registry;
  // Does what the harness does in add(), for a registry that is used with the real client. The
  // registry takes ownership, and the reference stays good as long as it keeps the module.
  auto add = [&registry](const std::string& name) -> FakeModule& {
    auto m = std::make_unique<FakeModule>(name);
    FakeModule& ref = *m;
    registry.registerModules(std::move(m));
    return ref;
  };
  FakeModule& os = add("os");
  os.currentState = Value(ValueMap{{"hostname", Value("web-1")}, {"timezone", Value("UTC")}});
  os.reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> { return changed("os", 1); };
  FakeModule& pci = add("pci");
  pci.currentState = fail("lshw is missing");
  pci.data = ValueMap{{"devices", Value(ValueList{})}};
  FakeModule& gone = add("clamav");
  gone.canRun = false;
  // Has to be written before the pass, which asks for the desired state once.
  server.writeData("desired_state.json", R"({"version":5,"config":{"os":{"hostname":"web-2"}}})");

  auto p = runPass(registry, api);
  ASSERT_TRUE(p.status) << p.status.error().message();
  EXPECT_THAT(p.log, HasSubstr(" Module clamav cannot run on this system\n"));
  EXPECT_THAT(p.log, HasSubstr(" Failed to get current state from pci: lshw is missing\n"));
  EXPECT_THAT(p.log, HasSubstr(" Successfully reconciled os with 1 changes\n"));

  // Collects the bodies of the requests the server recorded for one path, in their recorded order.
  // It asks the server anew at each call, so it must be called after the pass.
  auto bodies = [&server](const std::string& path) {
    std::vector<Value> out;
    for (const auto& r : server.requests()) {
      if (*r.findString("path") == path) out.push_back(*r.find("body"));
    }
    return out;
  };
  auto sent = bodies("/api/desired-state");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].findString("agent_id"), "agent-1");
  EXPECT_EQ(*sent[0].findString("auth_key"), kKey);
  const Value expectedState(ValueMap{{"os", os.currentState.value()}, {"pci", Value(pci.data)}});
  EXPECT_EQ(*sent[0].find("current_state"), expectedState);
  ASSERT_EQ(os.applied().size(), 1u);
  EXPECT_EQ(os.applied()[0], Value(ValueMap{{"hostname", Value("web-2")}}));

  // The log shows what was sent, except the key.
  EXPECT_THAT(p.log, Not(HasSubstr(kKey)));
  auto at = p.log.find("DESIRED STATE REQUEST: ");
  ASSERT_NE(at, std::string::npos);
  // Cuts out the one log line that starts at the marker. The check above is needed first, since
  // substr throws when the position is npos.
  const std::string line = p.log.substr(at, p.log.find('\n', at) - at);
  // The expected text ends after the first value of the state, so the check covers the identity
  // and the mask without fixing how the rest is printed.
  EXPECT_THAT(line, HasSubstr(R"("agent_id":"agent-1","auth_key":"***","current_state":{"os":{"hostname":"web-1")"));

  auto reports = bodies("/api/reconciliation-result");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].find("version")->toInt64(), 5);
  EXPECT_EQ(*reports[0].findString("agent_id"), "agent-1");
  EXPECT_EQ(*reports[0].findString("auth_key"), kKey);
  const ValueList& results = reports[0].find("results")->asList();
  ASSERT_EQ(results.size(), 1u);
  // On the wire the field names begin with a lower-case letter, unlike the members of the struct,
  // so they are checked by their text here.
  EXPECT_EQ(*results[0].findString("moduleName"), "os");
  EXPECT_EQ(results[0].find("changesApplied")->asList().size(), 1u);
}

// Zero and negative settings fall back to 300 seconds, while positive ones are used as they are:
// -5 gives 300 and 1 gives 1.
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
  // A signed 64-bit count of nanoseconds ends at about 9,223,372,036 seconds. The interval must
  // therefore be cut to a value above 9,000,000,000 that still converts without overflow; a
  // product that wrapped around could turn out negative or tiny.
  huge.Agent.UpdateInterval = std::numeric_limits<int64_t>::max();
  EXPECT_GT(ReconcilerService::intervalFrom(huge).count(), 9'000'000'000LL);
  EXPECT_GT(std::chrono::nanoseconds(ReconcilerService::intervalFrom(huge)).count(), 0);
}

}  // namespace
}  // namespace halvora
