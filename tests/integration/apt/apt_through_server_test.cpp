// A desired package state from the development server, applied by the apt
// module through package tools answered in memory, with the change records reported
// back to the server.
#include <gtest/gtest.h>

#include "modules/apt/apt_fixture.h"
#include "services/api/api_service.h"
#include "services/reconciler/reconciler.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"

namespace halvora::apt {
namespace {

// The base fixture supplies the package lists, the policy answers and a record of the tool calls,
// while the server, the API client and the reconciler are the real ones. That lets one pass be
// checked from both ends: the commands in calls() and the report the server stored. The package
// answers and the desired state have to be in place before reconcileState() runs.
class AptThroughServer : public AptModuleTest {};

TEST_F(AptThroughServer, InstallsUpdatesRemovesAndReports) {
  // nginx is missing here, which makes it an install; the other three are present and lead to an
  // update, a removal and no action.
  setInstalled(
      "Listing...\n"
      "curl/stable,now 7.88.1-10 amd64 [installed]\n"
      "telnet/stable,now 0.17-44 amd64 [installed]\n"
      "vim/stable,now 9.0.1378-2 amd64 [installed]\n");
  // The candidate equals the installed version, so "latest" asks nothing of vim.
  setPolicy({{"vim", "9.0.1378-2"}});

  testing::DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  // Covers each kind of wish: "latest" with and without the package installed, a fixed version,
  // and "-" for removal.
  server.writeData("desired_state.json", R"({"version": 12, "config": {"apt": {
      "packages": {"nginx": "latest", "curl": "7.88.1-11", "telnet": "-", "vim": "latest"}}}})");
  Config c;
  c.Server.Address = server.url();
  c.Id = "agent-1";
  c.Server.Key = "key-1";
  testing::TempDir dir;
  SettingsService settings(c, dir.file("halvora_agent.yaml"));
  ApiService api(settings);
  Registry registry;
  // Passing the fixture's context and options is what keeps the module on the answers in memory
  // instead of the machine's own package tools.
  registry.registerModules(std::make_unique<AptModule>(context_, options_));
  ReconcilerService reconciler(registry, api, std::chrono::seconds(300));

  // Set up before the pass so that its log lines are caught; they are also printed if the pass
  // fails.
  testing::CapturedOutput captured;
  auto pass = reconciler.reconcileState();
  std::string log = captured.log();
  ASSERT_TRUE(pass) << pass.error().message() << log;

  // In name order: curl updated, nginx installed, telnet removed, vim kept;
  // then one cache refresh.
  EXPECT_EQ(calls("apt-get"), (Calls{{"install", "-y", "curl=7.88.1-11"},
                                     {"install", "-y", "nginx"},
                                     {"remove", "-y", "telnet"},
                                     {"update"}}));
  auto stored = server.stored("reconciliation");
  ASSERT_EQ(stored.size(), 1u);
  const Value& report = stored[0];
  // The version of the desired state comes back, tying the report to the state it answers.
  EXPECT_EQ(report.find("version")->toInt64(), 12);
  EXPECT_EQ(*report.findString("agent_id"), "agent-1");
  const ValueList& results = report.find("results")->asList();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(*results[0].findString("moduleName"), "apt");
  EXPECT_TRUE(results[0].find("success")->asBool());
  const ValueList& changes = results[0].find("changesApplied")->asList();
  // Three records for four packages: vim was already right, and the cache refresh is not a change.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], Value(ValueMap{{"action", Value("update")}, {"resource", Value("curl")},
                                       {"oldValue", Value("7.88.1-10")}, {"newValue", Value("7.88.1-11")},
                                       {"success", Value(true)}}));
  // An install has no oldValue, and newValue repeats the wish "latest" rather than a resolved
  // version. The removal below is the reverse, with an oldValue only.
  EXPECT_EQ(changes[1], Value(ValueMap{{"action", Value("install")}, {"resource", Value("nginx")},
                                       {"newValue", Value("latest")}, {"success", Value(true)}}));
  EXPECT_EQ(changes[2], Value(ValueMap{{"action", Value("remove")}, {"resource", Value("telnet")},
                                       {"oldValue", Value("0.17-44")}, {"success", Value(true)}}));
  EXPECT_NE(log.find("Successfully reconciled apt with 3 changes\n"), std::string::npos) << log;
  // vim leaves no command and no record, so this line is the evidence that it was looked at.
  EXPECT_NE(log.find("Package vim already at latest available version: 9.0.1378-2\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace halvora::apt
