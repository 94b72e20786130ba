// A whole agent in this process against the development server: started, one
// exchange, stopped within its bound. Run under ThreadSanitizer it checks
// that every thread the agent starts is owned and ends with the stop.
#include "agent/wiring/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;

// Sets the tests' agent environment (package tool stubs first on PATH, the
// metadata address on loopback, no ClamAV installation) for the test's life,
// before any agent thread exists.
class AgentEnvironment {
 public:
  AgentEnvironment() {
    for (const std::string& entry : testing::agentTestEnv()) {
      auto eq = entry.find('=');
      vars_.push_back(std::make_unique<testing::ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1)));
    }
  }

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> vars_;
};

// Runs the test in the agent's directory: modules keep files relative to the
// working directory.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

bool sawRequest(const testing::DevServer& server, const std::string& path) {
  for (const Value& request : server.requests()) {
    if (auto p = request.findString("path"); p && *p == path) return true;
  }
  return false;
}

// The body of the first request to `path`, if one came.
std::optional<Value> firstBody(const testing::DevServer& server, const std::string& path) {
  for (const Value& request : server.requests()) {
    if (auto p = request.findString("path"); p && *p == path) {
      if (const Value* body = request.find("body")) return *body;
      return Value();
    }
  }
  return std::nullopt;
}

TEST(Agent, StartsRegistersAndStopsWithinItsBound) {
  testing::DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  testing::TempDir dir;
  dir.write("halvora_agent.yaml", testing::agentTestConfig(server.url()));
  AgentEnvironment environment;
  InDirectory inDir(dir.path());
  MapEnvironment agentEnvironment({{"AUTO_INSTALL_CLAMAV", "0"}, {"HALVORA_LOG_JITTER_SECONDS", "0"}});
  testing::CapturedOutput out;
  {
    Agent agent(AgentOptions{.configDir = dir.path(), .build = {"test", "test", ""}, .environment = &agentEnvironment});
    // The commands reach the root's objects through the accessors.
    EXPECT_EQ(&GetSettingsInstance(), &agent.settings());
    EXPECT_EQ(&GetRegistryInstance(), &agent.registry());
    EXPECT_EQ(&GetApiInstance(), &agent.api());

    agent.start();
    ASSERT_TRUE(testing::waitUntil([&] { return sawRequest(server, "/api/registration"); })) << out.log();
    // The answer is stored once the exchange has finished with it.
    ASSERT_TRUE(testing::waitUntil([&] { return !agent.settings().serverKey().empty(); })) << out.log();
    // A fresh host's first reconciliation pass waits for the registration:
    // without an id the server would refuse it.
    ASSERT_TRUE(testing::waitUntil([&] { return firstBody(server, "/api/desired-state").has_value(); })) << out.log();
    std::optional<Value> desired = firstBody(server, "/api/desired-state");
    const std::string* agentID = desired->findString("agent_id");
    ASSERT_NE(agentID, nullptr) << out.log();
    EXPECT_EQ(*agentID, agent.settings().id());
    EXPECT_FALSE(agentID->empty());

    std::vector<std::string> cutOff = agent.stop();
    EXPECT_TRUE(cutOff.empty()) << "cut off: " << cutOff.size() << "\n" << out.log();
    EXPECT_FALSE(agent.runsLeft());
    EXPECT_TRUE(agent.stop().empty()) << "a second stop has nothing left to do";
  }
  std::string log = out.log();
  EXPECT_NE(log.find("Starting HALVORA Agent with Desired State Management...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Agent started successfully. Press Ctrl+C to stop.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Metrics endpoint disabled\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("cut off"), std::string::npos) << log;
  // The registration reached the file, key and id.
  std::string yaml = testing::readFileOrDie(dir.file("halvora_agent.yaml"));
  EXPECT_EQ(yaml.find("    key: \"\""), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("\nid: \"\""), std::string::npos) << yaml;
}

}  // namespace
}  // namespace halvora
