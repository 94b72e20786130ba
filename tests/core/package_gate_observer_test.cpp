// What the package gate tells its observer: each run of a package tool by
// tool and result, and nothing of other programs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/package_gate.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::exitedWith;
using testing::FakeProgramRunner;
using testing::TempDir;

// Keeps each call as one string, "tool result", so a test can compare whole lists in order. The
// mutex is needed because the gate may be run from several threads at once, as the lock timeout
// test does.
class RecordingObserver final : public PackageToolObserver {
 public:
  void PackageToolCall(std::string_view tool, std::string_view result) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(tool) + " " + std::string(result));
  }
  // Returns a copy made under the lock, so the caller can walk or compare the list while further
  // calls are still being recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

Command toolCommand(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// The order of the members matters, since they are built as declared: dir makes the paths in
// options, and the gate takes programs and options.
struct GateBench {
  TempDir dir;
  FakeProgramRunner programs;
  // Lock files of our own, which nobody holds.
  PackageGateOptions options{.frontendLock = dir.file("lock-frontend"),
                             .archivesLock = dir.file("archives-lock"),
                             .listsLock = dir.file("lists-lock"),
                             .wait = 10s,
                             .poll = 20ms};
  PackageToolGate gate{programs, monotonicClock(), options};
  RecordingObserver observer;
  // Runs after all members are built, so the gate is given the address of an observer that already
  // exists.
  GateBench() { gate.setObserver(&observer); }
};

TEST(PackageGateObserver, ToldOfPackageToolsByToolAndResult) {
  GateBench b;
  b.programs.answer("apt-get", "");
  b.programs.answer("apt", "");
  // Exit status 1, which the gate is expected to report as "failed". No answer is set for
  // apt-cache, and that case expects "not_started".
  b.programs.answer("dpkg-query", "", 1, "no packages found matching x");
  b.programs.answer("lshw", "{}");
  struct Case {
    Command command;
    std::vector<std::string> want;
  } cases[] = {
      {toolCommand("apt-get", {"install", "-y", "hello"}), {"apt-get ok"}},
      {toolCommand("/usr/bin/apt", {"list", "--installed"}), {"apt ok"}},
      {toolCommand("dpkg-query", {"-W", "x"}), {"dpkg-query failed"}},
      {toolCommand("apt-cache", {"policy", "x"}), {"apt-cache not_started"}},
      {toolCommand("lshw", {"-json"}), {}},
      {toolCommand("apt-get-evil", {"install"}), {}},
  };
  for (const auto& c : cases) {
    // One observer serves all cases, so only the calls added after this count belong to the
    // present case. For lshw and apt-get-evil that tail must be empty.
    const size_t before = b.observer.calls().size();
    (void)b.gate.run(c.command);
    auto calls = b.observer.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), c.want)
        << c.command.program;
  }
}

// Keeps a first install blocked inside its program, so that a second one finds the gate taken and
// gives up without running.
TEST(PackageGateObserver, ARunThatGetsNoLockIsALockTimeout) {
  GateBench b;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Stands in for a slow install: it tells the test that it was entered, then blocks until release
  // is set.
  b.programs.on("apt-get", [&](const Command& c) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return exitedWith(c, 0, "");
  });
  // Needs std::launch::async: a deferred call would not start before first.get(), and the wait for
  // entered would run out.
  auto first = std::async(std::launch::async, [&] { return b.gate.run(toolCommand("apt-get", {"install", "-y", "a"})); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  Command second = toolCommand("apt-get", {"install", "-y", "b"});
  // No wait at all, in place of the 10s of the bench's options.
  second.lockWait = 0ms;
  ProcessResult r = b.gate.run(second);
  EXPECT_FALSE(r.ok());
  {
    // Set under the mutex that the waiting handler uses for its check, so the change cannot fall
    // between that check and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get().ok());
  // The timeout comes first although its run began second, because the first run is reported only
  // once its program has ended.
  EXPECT_EQ(b.observer.calls(), (std::vector<std::string>{"apt-get lock_timeout", "apt-get ok"}));
}

}  // namespace
}  // namespace halvora
