// halvora_agent reconcile: one pass, its exit status telling the outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DevServer;
using testing::runAgent;
using testing::TempDir;

// The server has no desired state to offer here, and the pass must treat that as a normal end: it
// logs the fallback and still exits with 0. Each log line is searched for on its own, so their
// order is not checked.
TEST(ReconcileBinary, ServerWithoutTheApiIsNoFailure) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  TempDir dir;
  dir.write("halvora_agent.yaml", testing::agentTestConfig(server.url()));
  auto r = runAgent({"reconcile"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" Starting manual reconciliation...\n"));
  EXPECT_THAT(r.err, HasSubstr(" Server does not support desired state API, falling back to legacy mode\n"));
  EXPECT_THAT(r.err, HasSubstr(" No desired state configuration received from server\n"));
  EXPECT_THAT(r.err, HasSubstr(" Manual reconciliation completed successfully\n"));

  // Every module the agent registered sent its current state.
  auto requests = server.requests();
  // One request in all: the pass asks once and sends no result afterwards. The count is asserted,
  // not just expected, because index 0 is used right below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].findString("path"), "/api/desired-state");
  const Value* state = requests[0].find("body")->find("current_state");
  ASSERT_TRUE(state != nullptr && state->isMap());
  EXPECT_NE(state->find("os"), nullptr);
}

// An error status from a reachable server and a connection that cannot be made must both end in
// exit status 1, each with its own cause in the log.
TEST(ReconcileBinary, FailedPassExitsWithOne) {
  DevServer failing(HALVORA_DEVSERVER_BINARY, {"--desired-state-status", "500"});
  // A privileged port nothing listens on: a freed ephemeral port could be
  // taken by another test's server meanwhile.
  const std::string gone = "http://127.0.0.1:9";
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {failing.url(), "failed to get desired state: server error: 500 Internal Server Error\n"},
      {gone, "failed to get desired state: Post \"" + gone + "/api/desired-state\": "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("halvora_agent.yaml", testing::agentTestConfig(c.address));
    auto r = runAgent({"reconcile"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.address << "\n" << r.err;
    // In the connection case the expected text stops after the URL, so the wording of the
    // underlying network error is left open.
    EXPECT_THAT(r.err, HasSubstr(" Reconciliation failed: " + c.error)) << c.address;
    EXPECT_THAT(r.err, Not(HasSubstr("Manual reconciliation completed successfully")));
  }
}

}  // namespace
}  // namespace halvora
