// What a reconciliation pass tells the health recorder: the pass's result
// and every change record by module, action and result.
#include <gtest/gtest.h>

#include "core/json.h"
#include "fake_module.h"
#include "services/reconciler/reconciler.h"
#include "support/captured_output.h"
#include "support/fake_api.h"
#include "support/recording_health.h"

namespace halvora {
namespace {

using testing::FakeApi;
using testing::FakeModule;
using testing::RecordingHealth;

// Everything one pass needs, with a recorder to read afterwards. A test adds modules, sets the
// desired state through desire() and then calls pass(). Reported results are accepted by default,
// so failures come only from what a test arranges.
struct PassBench {
  Registry registry;
  FakeApi api;
  RecordingHealth health;

  PassBench() {
    api.onResults = [](int64_t, const std::vector<ReconciliationResult>&) { return Status(); };
  }
  FakeModule& add(const std::string& name) {
    // The reference is taken before ownership moves to the registry. Moving the unique_ptr does
    // not move the module itself, so a test can still set its callbacks afterwards.
    auto m = std::make_unique<FakeModule>(name);
    FakeModule& ref = *m;
    registry.registerModules(std::move(m));
    return ref;
  }
  void desire(const std::string& json) {
    auto parsed = parseJson(json, JsonNumbers::AllDoubles);
    DesiredState desired;
    // A failed assertion here returns from desire() only; the calling test carries on, with
    // onDesiredState not set by this call.
    ASSERT_TRUE(parsed && fromValue(*parsed, desired, kJsonWire)) << json;
    // The state is captured by value because the callback outlives this function's local variable.
    api.onDesiredState = [desired](const ValueMap&) { return Result<std::optional<DesiredState>>(desired); };
  }
  Status pass() {
    // A new service is built for each pass, so nothing carries over inside it. The recorder has to
    // be attached before reconcileState runs, or the pass would have nowhere to report.
    ReconcilerService reconciler(registry, api, std::chrono::seconds(300));
    reconciler.setHealthRecorder(&health);
    testing::CapturedOutput quiet;
    return reconciler.reconcileState();
  }
};

TEST(ReconcilerHealth, PassesByResult) {
  struct Case {
    const char* name;
    std::function<void(PassBench&)> arrange;
    std::vector<std::string> want;
  } cases[] = {
      {"desired state unavailable",
       [](PassBench& s) {
         s.api.onDesiredState = [](const ValueMap&) -> Result<std::optional<DesiredState>> {
           return fail("connection refused");
         };
       },
       {"pass failed"}},
      {"server without the desired state interface",
       [](PassBench& s) {
         // An empty optional is not an error: the pass has nothing to apply and counts as ok.
         s.api.onDesiredState = [](const ValueMap&) { return Result<std::optional<DesiredState>>(std::nullopt); };
       },
       {"pass ok"}},
      {"every module reconciled",
       [](PassBench& s) {
         s.add("os");
         s.desire(R"({"version":1,"config":{"os":{}}})");
       },
       {"pass ok"}},
      {"a module fails",
       [](PassBench& s) {
         s.add("os");
         s.add("apt").reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> {
           return fail("apt-get: exit status 100");
         };
         s.desire(R"({"version":1,"config":{"os":{},"apt":{}}})");
       },
       {"pass module_failed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own bench, so the recorder holds the events of one pass only and the
    // whole list can be compared.
    PassBench s;
    c.arrange(s);
    (void)s.pass();
    EXPECT_EQ(s.health.eventsStarting("pass "), c.want);
  }
}

TEST(ReconcilerHealth, ChangeRecordsByModuleActionAndResult) {
  PassBench s;
  s.add("apt").reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> {
    return ReconciliationResult{"apt",
                                std::vector<ChangeRecord>{{"install", "nginx", Value(), Value("1.22"), true, ""},
                                                          {"remove", "telnet", Value("0.17"), Value(), false, "busy"}},
                                false, "one change failed"};
  };
  // Modules the server names but the agent does not have record nothing.
  s.desire(R"({"version":2,"config":{"apt":{},"nosuch":{}}})");
  // The pass itself succeeds although the module reported a failure; that failure shows only in
  // the recorded result, module_failed, and in the failed telnet removal.
  ASSERT_TRUE(s.pass());
  EXPECT_EQ(s.health.eventsStarting("change "),
            (std::vector<std::string>{"change apt install success", "change apt remove failure"}));
  EXPECT_EQ(s.health.eventsStarting("pass "), std::vector<std::string>{"pass module_failed"});
}

}  // namespace
}  // namespace halvora
