// A running copy of the agent replacing itself more than once: the server
// hands it two updates in one answer, and both must land on the file it was
// started from.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/sha256.h"
#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DevServer;
using testing::LocalHttpServer;
using testing::TempDir;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string httpTask(const std::string& url, const std::string& sha256) {
  return R"({"module": "app", "command": "http", "data": {"url": ")" + url + R"(", "sha256": ")" + sha256 + R"("}})";
}

TEST(SelfUpdateAgent, ARunningAgentReplacesItselfTwice) {
  TempDir root;
  const std::string bin = root.file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string original = testing::readFileOrDie(HALVORA_AGENT_BINARY);
  const std::string copy = bin + "/halvora_agent";
  testing::writeFile(copy, original, 0755);
  // Programs for this machine, each different from the other.
  const std::string first = original + "\nfirst\n";
  const std::string second = original + "\nsecond\n";

  LocalHttpServer web;
  web.server().Get("/first", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(first, "application/octet-stream");
  });
  web.server().Get("/second", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(second, "application/octet-stream");
  });
  web.start();

  // Tasks run in key order; the third cannot be fetched, and its error in
  // the log shows that the two before it were run.
  const std::string unreachable = "http://127.0.0.1:9/agent";
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  server.writeData("queue/tasks.json", "{\"t1\": " + httpTask(web.url() + "/first", sha256Hex(first)) +
                                           ", \"t2\": " + httpTask(web.url() + "/second", sha256Hex(second)) +
                                           ", \"t3\": " + httpTask(unreachable, std::string(64, '0')) + "}");

  const std::string work = root.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  // Already registered, so the first exchange is an update that brings the tasks.
  testing::writeFile(work + "/halvora_agent.yaml",
                     "id: test-agent\nserver:\n    address: " + server.url() +
                         "\n    key: test-key\n    protocol: json\n    updates: '@every 1h'\n"
                         "clamav:\n    enabled: false\nmetrics:\n    enabled: false\n");
  std::vector<std::string> env = testing::agentTestEnv();
  int uid = -1;
  if (geteuid() == 0) {
    testing::shareWithAgent(root.path());
    env.push_back("HOME=" + work);
    uid = testing::kUnprivilegedUid;
  }
  testing::BackgroundProcess agent({copy}, env, work, uid);
  ASSERT_TRUE(agent.waitForStderr("Get \"" + unreachable + "\": ", std::chrono::seconds(60))) << agent.err();
  EXPECT_THAT(agent.err(), Not(HasSubstr("rename"))) << "both replacements went through";
  EXPECT_TRUE(testing::readFileOrDie(copy) == second) << "the file started from holds the second program";
  EXPECT_EQ(namesIn(bin), std::vector<std::string>{"halvora_agent"}) << "neither .new nor .old is left";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err();

  // The program now in place starts.
  auto again = testing::runCaptured({copy, "--version"}, env, work, 120, uid);
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
}  // namespace halvora
