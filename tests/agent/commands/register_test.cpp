/*
 * Runs the register command end to end against a development server process and checks both what
 * goes over the wire and what comes out locally. A ConfiguredAgent supplies settings backed by a
 * temporary directory, an ApiService sends the request to the server's address, and CapturedOutput
 * collects console and log text. Success must print one JSON line and leave the settings
 * untouched, while failure must log and return 1. The last test checks the JSON line alone,
 * without a server.
 */
#include "agent/commands/register.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/fs.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::DevServer;

// The directory is declared first, so it exists before the constructor body names a file in it,
// and it is destroyed after the settings that use it.
struct ConfiguredAgent {
  testing::TempDir dir;
  std::unique_ptr<SettingsService> settings;
  explicit ConfiguredAgent(const std::string& address) {
    Config c;
    c.Server.Address = address;
    c.Id = "configured-id";
    c.GroupKey = "group-7";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
  }
};

TEST(RegisterCommand, PrintsTheAnswerAndLeavesTheConfigurationAlone) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  ConfiguredAgent agent(server.url());
  ApiService api(*agent.settings);
  testing::CapturedOutput captured;
  int status = runRegisterCommand(api, *agent.settings, ValueMap{{"modules", Value(ValueList{})}});
  std::string out = captured.console();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\{"authKey":"[0-9a-f]{48}","ca":""\}\n)"))) << out;

  auto requests = server.requests();
  // Stops the test on a wrong count, since the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  const Value* body = requests[0].find("body");
  // The configured id is not sent.
  EXPECT_EQ(*body->findString("id"), "");
  EXPECT_EQ(*body->findString("groupKey"), "group-7");
  EXPECT_EQ(*body->find("data"), Value(ValueMap{{"modules", Value(ValueList{})}}));

  EXPECT_EQ(agent.settings->serverKey(), "");
  EXPECT_EQ(agent.settings->id(), "configured-id");
  EXPECT_FALSE(pathExists(agent.dir.file("halvora_agent.yaml")));
}

TEST(RegisterCommand, FailureIsLoggedAndExitsWithOne) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  ConfiguredAgent agent(server.url() + "/status/500");
  ApiService api(*agent.settings);
  testing::CapturedOutput captured;
  int status = runRegisterCommand(api, *agent.settings, {});
  std::string err = captured.log();
  std::string out = captured.console();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d expect status code 200 got 500 devserver status 500\n)")))
      << err;
}

TEST(RegisterCommand, AnswerLineKeepsKeyOrderAndEscapes) {
  auto line = registrationLine(RegistrationResponseDto{"a<b", "/etc/ca & more.pem"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"authKey":"a\u003cb","ca":"/etc/ca \u0026 more.pem"})");
}

}  // namespace
}  // namespace halvora
