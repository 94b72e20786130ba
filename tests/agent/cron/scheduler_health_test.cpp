// What the scheduler tells the health recorder: each run of a named job
// with its result, and activations skipped while earlier runs still go on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/cron/scheduler.h"
#include "support/fake_clock.h"
#include "support/recording_health.h"

namespace halvora::cron {
namespace {

using namespace std::chrono_literals;
constexpr auto kHealthPatience = 30s;

// Runs that block until the test opens the gate.
class Latch {
 public:
  // Counts the entry before blocking, so waitForEntered can see a run that is still held. Waiting
  // releases the mutex, which lets further runs enter. Once open_ is set the condition holds at
  // once and later runs pass straight through.
  void enterAndWait() {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // The entry count never falls, so this also holds for runs that have already left. It gives
  // false when the patience runs out.
  bool waitForEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHealthPatience, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

size_t count(const std::vector<std::string>& events, const std::string& e) {
  return static_cast<size_t>(std::count(events.begin(), events.end(), e));
}

TEST(SchedulerHealth, NamedRunsWithTheirResultAndSkippedActivations) {
  testing::FakeClock clock{Clock::Instant(std::chrono::seconds(1'800'000'000))};
  testing::RecordingHealth health;
  // The latch, the counter and the health recorder live outside the block, so they outlast the
  // scheduler whose jobs refer to them.
  Latch latch;
  std::atomic<int> quick{0};
  {
    Scheduler scheduler(clock, &health);
    ASSERT_TRUE(scheduler.addChecked("scan", "@every 1s", [&] {
      latch.enterAndWait();
      return false;
    }, 0s));
    // The counter is at least 1 after the increment, so this job reports success, while the scan
    // job reports failure.
    ASSERT_TRUE(scheduler.addChecked("exchange", "@every 1s", [&] { return ++quick > 0; }, 0s));
    // An unnamed job is not told of.
    ASSERT_TRUE(scheduler.add("@every 1s", [] {}));
    scheduler.start();
    clock.waitForSleepers(1);
    // Three ticks more than may be in flight at once, which gives exactly three skipped scans.
    const int ticks = Scheduler::kMaxRunsInFlight + 3;
    for (int k = 1; k <= ticks; ++k) {
      clock.advance(1s);
      clock.waitForSleepers(1);
      if (k <= Scheduler::kMaxRunsInFlight) {
        // Each held run must have started before the clock moves on; past the limit no new one can
        // enter.
        ASSERT_TRUE(latch.waitForEntered(k));
      }
    }
    // Opened before the stop, which waits for the held runs.
    latch.open();
    scheduler.stop();
  }
  const auto events = health.events();
  EXPECT_EQ(count(events, "job_started scan"), size_t{Scheduler::kMaxRunsInFlight});
  EXPECT_EQ(count(events, "job_run scan failure"), size_t{Scheduler::kMaxRunsInFlight});
  EXPECT_EQ(count(events, "job_skipped scan"), 3u);
  // Compared with the job's own counter instead of the number of ticks.
  EXPECT_EQ(count(events, "job_run exchange success"), static_cast<size_t>(quick.load()));
  EXPECT_EQ(count(events, "job_started exchange"), static_cast<size_t>(quick.load()));
  EXPECT_GE(quick.load(), 1);
  for (const auto& e : events) {
    // An event from the unnamed job would contain neither name and fail here.
    EXPECT_TRUE(e.ends_with(" scan") || e.ends_with(" exchange") || e.find(" scan ") != std::string::npos ||
                e.find(" exchange ") != std::string::npos)
        << e;
  }
}

}  // namespace
}  // namespace halvora::cron
