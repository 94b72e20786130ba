// Service mode on the real host: PID file, privilege drop, the command pipe
// and signals. Runs only as root and restores the host paths it touches.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.h"
#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::DevServer;
using testing::TempDir;

constexpr const char* kPidFile = "/run/halvora_agent.pid";

// Remembers which host paths existed and removes those the test created.
class HostPaths {
 public:
  HostPaths() {
    for (const char* p : {"/etc/halvora_agent", "/var/lib/halvora_agent", kPidFile}) {
      if (!pathExists(p)) created_.push_back(p);
    }
  }
  ~HostPaths() {
    for (const auto& p : created_) {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  }
  bool pidFileWasThere() const { return std::find(created_.begin(), created_.end(), kPidFile) == created_.end(); }

 private:
  std::vector<std::string> created_;
};

std::string capLine(const std::string& status, const std::string& name) {
  auto pos = status.find(name + ":\t");
  if (pos == std::string::npos) return "";
  return status.substr(pos + name.size() + 2, 16);
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "service mode needs root";
    if (paths_.pidFileWasThere()) GTEST_SKIP() << kPidFile << " exists: another agent may run here";
    fakes_.add("timedatectl",
               "grep -E '^Cap(Eff|Prm|Inh)' /proc/self/status >> " + dir_.file("child_caps") + "\necho UTC");
    dir_.write("halvora_agent.yaml", testing::agentTestConfig(server_.url(), "agent:\n    update-interval: 3600\n"));
    server_.writeData("desired_state.json", R"({"version":1,"config":{"os":{}}})");
    agent_ = std::make_unique<BackgroundProcess>(testing::agentArgv({"daemon"}), testing::agentTestEnv(), dir_.path());
    ASSERT_TRUE(agent_->waitForStderr("Agent started successfully. Press Ctrl+C to stop.\n")) << agent_->err();
  }

  HostPaths paths_;
  DevServer server_{HALVORA_DEVSERVER_BINARY, {"--quiet"}};
  TempDir dir_;
  testing::FakePrograms fakes_;
  std::unique_ptr<BackgroundProcess> agent_;
};

TEST_F(Daemon, HoldsThePidFileAndRunsWithoutCapabilities) {
  EXPECT_NE(agent_->err().find("<6> Load Service 1\n"), std::string::npos);
  EXPECT_EQ(testing::readFileOrDie(kPidFile), std::to_string(agent_->pid()) + "\n");
  int fd = open(kPidFile, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the running service holds the lock";
  close(fd);
  EXPECT_TRUE(pathExists("/etc/halvora_agent"));

  // Every thread of the service, and a program it starts, runs without
  // capabilities.
  std::string tasks = "/proc/" + std::to_string(agent_->pid()) + "/task";
  int threads = 0;
  std::vector<std::string> privileged;
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    // A short-lived worker may end between the listing and the read.
    auto read = readFile(t.path().string() + "/status");
    if (!read || read->find("CapEff:") == std::string::npos) continue;
    const std::string& status = *read;
    for (const char* cap : {"CapEff", "CapPrm", "CapInh"}) {
      if (capLine(status, cap) != "0000000000000000") {
        privileged.push_back(t.path().string() + " " + cap);
        break;
      }
    }
    ++threads;
  }
  EXPECT_GT(threads, 2);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's runtime starts a background thread of its own before
  // main; it never runs agent code and cannot be reached to drop its set.
  EXPECT_LE(privileged.size(), 1u) << ::testing::PrintToString(privileged);
#else
  EXPECT_TRUE(privileged.empty()) << ::testing::PrintToString(privileged);
#endif
  // The reconciler's first pass reads the time zone through the fake tool.
  std::string child;
  testing::waitUntil([&] {
    if (pathExists(dir_.file("child_caps"))) child = testing::readFileOrDie(dir_.file("child_caps"));
    return child.find("CapPrm:") != std::string::npos;
  }, 20s, 50ms);
  EXPECT_NE(child.find("CapEff:\t0000000000000000"), std::string::npos) << child;
  EXPECT_NE(child.find("CapPrm:\t0000000000000000"), std::string::npos) << child;

  auto second = testing::runCaptured(testing::agentArgv({"daemon"}), testing::agentTestEnv(), dir_.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error in service: lock /run/halvora_agent.pid: resource temporarily unavailable\n"),
            std::string::npos)
      << second.err;

  // "exit" through the pipe ends the service at once; the PID file stays.
  int pipe = open(dir_.file("agent_pipe").c_str(), O_WRONLY);
  ASSERT_GE(pipe, 0);
  ASSERT_EQ(write(pipe, "exit\n", 5), 5);
  close(pipe);
  EXPECT_EQ(agent_->wait(), 0) << agent_->err();
  EXPECT_TRUE(pathExists(kPidFile));
  EXPECT_EQ(agent_->out().find("Received command from pipe"), std::string::npos) << "console output is discarded";
}

TEST_F(Daemon, StopsOnTerminateAndRemovesThePidFile) {
  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->wait(), 0) << agent_->err();
  std::string err = agent_->err();
  auto stop = err.find("Received stop signal from service manager, shutting down gracefully...\n");
  auto cleanup = err.find("Agent stopped, performing cleanup...\n");
  EXPECT_NE(stop, std::string::npos) << err;
  EXPECT_NE(cleanup, std::string::npos) << err;
  EXPECT_LT(stop, cleanup);
  EXPECT_FALSE(pathExists(kPidFile));
}

}  // namespace
}  // namespace halvora
