// The agent in the foreground, on the real binary against the development
// server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::DevServer;
using testing::TempDir;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct ForegroundAgent {
  DevServer server{HALVORA_DEVSERVER_BINARY, {"--quiet"}};
  TempDir dir;
  int metricsPort = freePort();
  std::unique_ptr<BackgroundProcess> agent;

  explicit ForegroundAgent(const std::string& updates = "@every 1h") {
    dir.write("halvora_agent.yaml",
              "server:\n    address: " + server.url() + "\n    updates: '" + updates +
                  "'\nclamav:\n    enabled: false\nmetrics:\n    port: " + std::to_string(metricsPort) +
                  "\n    submit_to_server: false\n");
    agent = testing::startAgent(dir.path());
  }
};

TEST(Foreground, StopsOnInterruptAndTerminate) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGINT, "Received signal interrupt, shutting down gracefully...\n"},
               {SIGTERM, "Received signal terminated, shutting down gracefully...\n"}};
  for (const auto& c : cases) {
    ForegroundAgent a;
    ASSERT_TRUE(a.agent->waitForStderr("Agent started successfully. Press Ctrl+C to stop.\n")) << a.agent->err();
    ASSERT_TRUE(a.agent->waitForStderr("Starting desired state reconciliation loop (interval: 5m0s)")) << a.agent->err();
    a.agent->signal(c.sig);
    EXPECT_EQ(a.agent->wait(), 0) << a.agent->err();
    EXPECT_NE(a.agent->err().find(c.line), std::string::npos) << a.agent->err();
  }
}

TEST(Foreground, RegistersAtStartAndServesMetrics) {
  ForegroundAgent a;
  ASSERT_TRUE(a.agent->waitForStderr("Agent started successfully.")) << a.agent->err();
  // The first exchange registers; the configuration now holds id and key.
  testing::waitUntil([&] {
    std::string yaml = testing::readFileOrDie(a.dir.file("halvora_agent.yaml"));
    return yaml.find("    key: \"\"") == std::string::npos && yaml.find("    key: ") != std::string::npos;
  }, 10s, 50ms);
  std::string yaml = testing::readFileOrDie(a.dir.file("halvora_agent.yaml"));
  EXPECT_EQ(yaml.find("    key: \"\""), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("\nid: \"\""), std::string::npos) << yaml;

  ASSERT_TRUE(a.agent->waitForStderr("Starting Prometheus metrics server on :" + std::to_string(a.metricsPort)));
  std::string url = "http://127.0.0.1:" + std::to_string(a.metricsPort) + "/metrics";
  testing::RunOutput body;
  testing::waitUntil([&] {
    body = testing::runCaptured({"curl", "-sf", url});
    return body.status == 0;
  }, 5s, 50ms);
  ASSERT_EQ(body.status, 0) << body.err;
  EXPECT_NE(body.out.find("process_resident_memory_bytes"), std::string::npos) << body.out;
  if (access("/usr/bin/promtool", X_OK) == 0) {
    testing::TempDir t;
    std::string file = t.write("metrics.txt", body.out);
    auto check = testing::runCaptured({"sh", "-c", "promtool check metrics < " + file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  a.agent->signal(SIGTERM);
  EXPECT_EQ(a.agent->wait(), 0);
}

TEST(Foreground, RejectedUpdateScheduleEndsTheAgent) {
  ForegroundAgent a("0 3 * *");
  int status = a.agent->wait(60s);
  EXPECT_NE(status, 0) << a.agent->err();
  EXPECT_NE(status, -1) << "the agent must end on its own";
  EXPECT_NE(a.agent->err().find("expected exactly 5 fields, found 4: [0 3 * *]"), std::string::npos) << a.agent->err();
  EXPECT_NE(a.agent->err().find("SendMessages: module data keys:"), std::string::npos)
      << "the first exchange runs before the schedule is read";
}

}  // namespace
}  // namespace halvora
