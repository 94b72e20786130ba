// halvora_agent register against the development management server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "core/json.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::DevServer;
using testing::runAgent;
using testing::TempDir;

// The last line of the output: modules may print their own lines before the
// command's answer.
std::string lastLine(const std::string& out) {
  // The empty check has to come first, because back() on an empty string is undefined. Text that
  // does not end in a newline is returned whole.
  if (out.empty() || out.back() != '\n') return out;
  // The search starts just before the final newline, which would otherwise be the one found. For
  // "a\nb\n", of size 4, it starts at index 2, finds the newline at index 1 and the result is
  // "b\n".
  auto start = out.rfind('\n', out.size() - 2);
  return start == std::string::npos ? out : out.substr(start + 1);
}

TEST(RegisterBinary, PrintsTheIssuedKeyInBothEncodings) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  for (const std::string protocol : {"json", "messagepack"}) {
    TempDir dir;
    const std::string config = "server:\n    address: " + server.url() + "\n    protocol: " + protocol +
                               "\ngroup-key: grp\nid: kept-id\nclamav:\n    enabled: false\n"
                               "metrics:\n    enabled: false\n";
    const std::string file = dir.write("halvora_agent.yaml", config);
    auto r = runAgent({"register"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The pattern must cover the whole last line, its newline included. The key is 48 lower-case
    // hex digits, and ca is empty because this run uses plain HTTP and sets no ca.
    EXPECT_TRUE(std::regex_match(lastLine(r.out), std::regex(R"(\{"authKey":"[0-9a-f]{48}","ca":""\}\n)")))
        << r.out << r.err;
    // The configuration file is not touched.
    EXPECT_EQ(testing::readFileOrDie(file), config);

    // Both protocols talk to the same server, so its list of requests grows; the newest entry
    // belongs to this run.
    const Value req = server.requests().back();
    EXPECT_EQ(*req.findString("path"), "/api/registration");
    const Value* body = req.find("body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(*body->findString("groupKey"), "grp");
    // The id from the configuration is not sent along: the request carries an empty one.
    EXPECT_EQ(*body->findString("id"), "");
    // The module data names its modules.
    const Value* modules = body->find("data")->find("modules");
    ASSERT_TRUE(modules != nullptr && modules->isList());
    for (const auto& m : modules->asList()) EXPECT_NE(body->find("data")->find(m.asString()), nullptr);
  }
}

// The agent is given the server's CA file through its configuration, without which it would have
// no ground to accept a certificate from a private CA.
TEST(RegisterBinary, WorksOverTlsWithThePrivateCa) {
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--tls"});
  TempDir dir;
  const std::string ca = server.dataDir() + "/data/tls/ca.pem";
  // A copy the agent can read, as an operator would place it.
  const std::string agentCa = dir.write("ca.pem", testing::readFileOrDie(ca));
  dir.write("halvora_agent.yaml", "server:\n    address: " + server.url() + "\n    ca: " + agentCa +
                                      "\nclamav:\n    enabled: false\nmetrics:\n    enabled: false\n");
  auto r = runAgent({"register"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The ca in the answer is the path of the file in the server's own data directory, not that of
  // the copy the agent was configured with.
  EXPECT_TRUE(std::regex_match(lastLine(r.out), std::regex(R"(\{"authKey":"[0-9a-f]{48}","ca":")" + ca + "\"\\}\n")))
      << r.out << r.err;
}

// The status path is part of the configured address, so the registration request goes to a place
// below it and is answered with 403.
TEST(RegisterBinary, RefusalIsLoggedAndExitsWithOne) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  TempDir dir;
  dir.write("halvora_agent.yaml", testing::agentTestConfig(server.url() + "/status/403"));
  auto r = runAgent({"register"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // A refused registration must leave nothing on standard output that a caller could read as a
  // key.
  EXPECT_EQ(r.out.find("authKey"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(" expect status code 200 got 403 devserver status 403\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvora
