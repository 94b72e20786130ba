// The reconciliation loop's timing, driven by a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "services/reconciler/reconciler.h"
#include "services/reconciler/ticker_loop.h"
#include "support/captured_output.h"
#include "support/fake_api.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::seconds;
using testing::FakeClock;
using Time = Clock::Instant;

const Time kStart = Time(seconds(1'800'000'000));

Time at(double secondsAfterStart) {
  return kStart + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(secondsAfterStart));
}

// Records when each run starts (in seconds after kStart) and how many runs
// were in progress at once.
class RunLog {
 public:
  explicit RunLog(FakeClock& clock) : clock_(clock) {}

  // A run that lasts `length` of fake time.
  void run(double length) {
    const int inside = ++active_;
    {
      std::lock_guard lock(mu_);
      starts_.push_back(std::chrono::duration<double>(clock_.now() - kStart).count());
      maxActive_ = std::max(maxActive_, inside);
    }
    if (length > 0) clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(length)));
    --active_;
  }
  std::vector<double> starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int maxActive() const {
    std::lock_guard lock(mu_);
    return maxActive_;
  }

 private:
  FakeClock& clock_;
  std::atomic<int> active_{0};
  mutable std::mutex mu_;
  std::vector<double> starts_;
  int maxActive_ = 0;
};

TEST(TickerLoop, LongRunsCollapseMissedTicksIntoOneAndKeepTheGrid) {
  FakeClock clock(kStart);
  RunLog log(clock);
  // Lengths of the runs after the initial one, in order.
  std::vector<double> lengths = {0, 25, 0, 0, 0};
  size_t tick = 0;
  std::jthread loop([&](std::stop_token stop) {
    runTickerLoop(
        clock, seconds(10), stop, [&] { log.run(35); }, [&] { log.run(lengths.at(tick++)); });
  });

  // The initial run outlasted three ticks: one run follows at once, the next on the grid.
  clock.waitForDeadline(at(40));
  EXPECT_THAT(log.starts(), ElementsAre(0, 35));
  clock.advanceTo(at(40));
  // The run at 40 lasts until 65: the tick at 50 and 60 make one run at 65.
  clock.waitForDeadline(at(70));
  EXPECT_THAT(log.starts(), ElementsAre(0, 35, 40, 65));
  // A clock that jumps far ahead (a suspended host) gives one run, not many.
  clock.advanceTo(at(123.5));
  clock.waitForDeadline(at(130));
  EXPECT_THAT(log.starts(), ElementsAre(0, 35, 40, 65, 123.5));
  clock.advanceTo(at(130));
  clock.waitForDeadline(at(140));
  EXPECT_THAT(log.starts(), ElementsAre(0, 35, 40, 65, 123.5, 130));
  EXPECT_EQ(log.maxActive(), 1);

  loop.request_stop();
  loop.join();
  EXPECT_EQ(log.starts().size(), 6u);
}

TEST(TickerLoop, FirstTickComesOneIntervalAfterTheStart) {
  FakeClock clock(kStart);
  RunLog log(clock);
  std::jthread loop([&](std::stop_token stop) {
    runTickerLoop(clock, seconds(300), stop, [&] { log.run(2); }, [&] { log.run(0); });
  });
  // A short initial run does not move the first tick.
  clock.waitForDeadline(at(300));
  EXPECT_THAT(log.starts(), ElementsAre(0));
  clock.advanceTo(at(299));
  clock.advanceTo(at(300));
  clock.waitForDeadline(at(600));
  EXPECT_THAT(log.starts(), ElementsAre(0, 300));
}

TEST(TickerLoop, StopEndsTheWaitAtOnce) {
  std::stop_source stop;
  std::atomic<int> runs{0};
  std::jthread loop([&] {
    runTickerLoop(monotonicClock(), std::chrono::hours(1), stop.get_token(), [&] { ++runs; }, [&] { ++runs; });
  });
  ASSERT_TRUE(testing::waitUntil([&] { return runs.load() > 0; }, seconds(30), std::chrono::milliseconds(1)));
  const auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(5));
  EXPECT_EQ(runs.load(), 1);
}

TEST(MonotonicClock, SleepsUntilTheDeadline) {
  Clock& clock = monotonicClock();
  const Time start = clock.now();
  EXPECT_TRUE(clock.sleepUntil(start + std::chrono::milliseconds(30), {}));
  EXPECT_GE(clock.now() - start, std::chrono::milliseconds(30));
  // A deadline already passed returns at once, also when a stop is pending.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(clock.sleepUntil(start, stopped.get_token()));
  EXPECT_FALSE(clock.sleepUntil(Time::max(), stopped.get_token()));
}

TEST(ReconciliationLoop, LogsTheIntervalAndEveryFailedPass) {
  testing::FakeApi api;
  api.onDesiredState = [](const ValueMap&) {
    return Result<std::optional<DesiredState>>(fail("server error: 500 Internal Server Error"));
  };
  Config c;
  c.Agent.UpdateInterval = 90;
  Registry registry;
  ReconcilerService reconciler(registry, api, ReconcilerService::intervalFrom(c));

  FakeClock clock(kStart);
  testing::CapturedOutput out;
  std::jthread loop([&](std::stop_token stop) { reconciler.StartReconciliationLoop(clock, stop); });
  clock.waitForDeadline(at(90));
  clock.advanceTo(at(90));
  clock.waitForDeadline(at(180));
  loop.request_stop();
  loop.join();
  const std::string log = out.log();

  EXPECT_THAT(log, HasSubstr(" Starting desired state reconciliation loop (interval: 1m30s)\n"));
  const std::string error = "failed to get desired state: server error: 500 Internal Server Error\n";
  EXPECT_THAT(log, HasSubstr(" Initial reconciliation failed: " + error));
  EXPECT_THAT(log, HasSubstr(" Reconciliation error: " + error));
  EXPECT_LT(log.find("Starting desired state reconciliation loop"), log.find("Initial reconciliation failed"));
  EXPECT_LT(log.find("Initial reconciliation failed"), log.find("Reconciliation error"));
  EXPECT_EQ(api.currentStates.size(), 2u);
}

}  // namespace
}  // namespace halvora
