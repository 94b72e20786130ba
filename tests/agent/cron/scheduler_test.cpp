// The scheduler driven by a fake clock: runs on their own threads, overlap,
// no drift, several jobs, catching up, and a short run on the real clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cron/scheduler.h"
#include "core/timefmt.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace halvora::cron {
namespace {

using namespace std::chrono_literals;
using Instant = Clock::Instant;

// Long enough never to be reached by a working scheduler, short enough that a
// broken one fails the test instead of hanging it.
constexpr auto kPatience = 30s;

// Keeps the nanoseconds, since the fixture starts at a fraction of a second. A text that does not
// parse is reported and yields the epoch.
Instant instantAt(const std::string& rfc3339) {
  auto t = parseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  if (!t) return Instant();
  return Instant(std::chrono::seconds(t->seconds)) + std::chrono::nanoseconds(t->nanos);
}

// The largest instant stands for having nothing to wait for and is handled before any arithmetic.
// Other instants are split into seconds and the remaining nanoseconds: 1,250,000,000 becomes 1
// second and 250,000,000 nanoseconds.
std::string instantText(Instant t) {
  if (t == Instant::max()) return "never";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return formatRfc3339(TimePoint::fromUnix(ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000)));
}

std::vector<std::string> texts(const std::vector<Instant>& times) {
  std::vector<std::string> out;
  for (Instant t : times) out.push_back(instantText(t));
  return out;
}

// Records when each named job ran, by the clock the scheduler uses.
class RunLog {
 public:
  // Holds only a reference, so the clock must outlive the log.
  explicit RunLog(Clock& clock) : clock_(clock) {}

  // The returned job owns its copy of the name but points back to this log, which must outlive the
  // scheduler running it. The time is read when the run executes, not when it was planned; a test
  // therefore waits for the run before moving the clock again, or a later time would be recorded.
  Scheduler::Job job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      runs_[name].push_back(clock_.now());
      ++total_;
      changed_.notify_all();
    };
  }
  // Waits for the sum over all jobs to reach n, and returns false if that does not happen within
  // the patience.
  bool waitForTotal(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return total_ >= n; });
  }
  size_t total() {
    std::lock_guard lock(mu_);
    return total_;
  }
  // A name that has not run gets an empty entry and so an empty list. The texts are made under the
  // lock because runs may still be adding to it.
  std::vector<std::string> times(const std::string& name) {
    std::lock_guard lock(mu_);
    return texts(runs_[name]);
  }

 private:
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Instant>> runs_;
  size_t total_ = 0;
};

// Runs that block until the test opens the gate.
class Gate {
 public:
  // Each run raises the running count and the highest count seen, then blocks. The wait releases
  // the mutex, so several runs can be inside together. After the gate opens, a run takes the mutex
  // back before it moves itself from running to finished, so the two counts change together.
  Scheduler::Job job() {
    return [this] {
      std::unique_lock lock(mu_);
      ++running_;
      maxRunning_ = std::max(maxRunning_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++finished_;
    };
  }
  // Useful before the gate opens, because the running count drops again as runs leave.
  bool waitForRunning(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kPatience, [&] { return running_ >= n; });
  }
  // The gate stays open: a run that starts later counts itself and leaves without blocking.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  int maxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0;
  int maxRunning_ = 0;
  int finished_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Starts a quarter second past the full second: activations keep whole seconds.
  testing::FakeClock clock_{instantAt("2026-01-01T10:00:00.25Z")};
  // Declared after the clock it refers to, since members are initialised in order of declaration.
  // Schedulers are locals of the tests and are gone before either member is destroyed.
  RunLog log_{clock_};

  // Tells three states apart: a time, "never" for a sleep without a due run, and "no sleeper" when
  // no thread waits on the clock.
  std::string nextDeadline() {
    auto d = clock_.nextDeadline();
    return d ? instantText(*d) : "no sleeper";
  }
};

// Each wake-up is 1.3 seconds late. The first run is planned for 10:00:10 and happens at
// 10:00:11.3, yet the next must be planned for 10:00:20. Planning from the wake-up time would add
// an error on each of the 300 rounds.
TEST_F(SchedulerTest, EveryKeepsToItsPlannedTimesThoughWakingLate) {
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 10s", log_.job("tick")));
  scheduler.start();
  clock_.waitForSleepers(1);

  const Instant base = instantAt("2026-01-01T10:00:00Z");
  std::vector<std::string> want;
  for (int k = 1; k <= 300; ++k) {
    const Instant planned = base + k * 10s;
    ASSERT_EQ(nextDeadline(), instantText(planned)) << "run " << k;
    // Every wake-up comes late; the plan must not shift with it.
    clock_.advanceTo(planned + 1300ms);
    // The scheduling thread must be asleep again before the next round reads its deadline, or that
    // read could find no sleeper.
    clock_.waitForSleepers(1);
    // The run reads the clock itself, so it has to be recorded before the clock moves again.
    ASSERT_TRUE(log_.waitForTotal(k));
    want.push_back(instantText(planned + 1300ms));
  }
  EXPECT_EQ(log_.times("tick"), want);
}

// With the gate shut no run ends, so activations past the limit must be dropped. Five ticks beyond
// it must leave both the highest count and the finished count at the limit.
TEST_F(SchedulerTest, AJobThatHangsCannotPileUpRunsWithoutEnd) {
  Gate gate;
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 1s", gate.job()));
  scheduler.start();
  clock_.waitForSleepers(1);
  for (int k = 1; k <= Scheduler::kMaxRunsInFlight + 5; ++k) {
    clock_.advance(1s);
    clock_.waitForSleepers(1);
    // Past the limit there is no new run to wait for, and the wait would only use up its patience.
    if (k <= Scheduler::kMaxRunsInFlight) {
      ASSERT_TRUE(gate.waitForRunning(k));
    }
  }
  EXPECT_EQ(gate.maxRunning(), Scheduler::kMaxRunsInFlight);
  gate.open();
  scheduler.stop();
  EXPECT_EQ(gate.finished(), Scheduler::kMaxRunsInFlight);
}

// From Thursday 10:00 the runs are Friday, then Monday after the skipped weekend, then Tuesday.
TEST_F(SchedulerTest, FieldScheduleRunsAtItsTimes) {
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("TZ=UTC 0 3 * * 1-5", log_.job("weekday")));
  scheduler.start();
  clock_.waitForSleepers(1);
  // 2026-01-01 is a Thursday.
  const std::vector<std::string> want = {"2026-01-02T03:00:00Z", "2026-01-05T03:00:00Z", "2026-01-06T03:00:00Z"};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(nextDeadline(), want[i]);
    // Wakes the scheduler exactly on its deadline, so the recorded times equal the planned ones.
    clock_.advanceTo(*clock_.nextDeadline());
    clock_.waitForSleepers(1);
    ASSERT_TRUE(log_.waitForTotal(i + 1));
  }
  EXPECT_EQ(log_.times("weekday"), want);
}

// The expected times are worked out independently by adding up intervals, then compared with the
// log for each job.
TEST_F(SchedulerTest, SeveralJobsEachKeepTheirOwnTimes) {
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 7s", log_.job("seven")));
  ASSERT_TRUE(scheduler.add("@every 3s", log_.job("three")));
  ASSERT_TRUE(scheduler.add("TZ=UTC * * * * *", log_.job("minute")));
  scheduler.start();
  clock_.waitForSleepers(1);

  const Instant base = instantAt("2026-01-01T10:00:00Z");
  const Instant end = base + 120s;
  std::map<std::string, std::vector<Instant>> want;
  for (auto t = base + 7s; t <= end; t += 7s) want["seven"].push_back(t);
  for (auto t = base + 3s; t <= end; t += 3s) want["three"].push_back(t);
  want["minute"] = {base + 60s, base + 120s};

  // Steps from deadline to deadline until the next one lies beyond the two minutes.
  while (clock_.nextDeadline() && *clock_.nextDeadline() <= end) {
    const Instant d = *clock_.nextDeadline();
    clock_.advanceTo(d);
    clock_.waitForSleepers(1);
    size_t due = 0;
    // Counts what should have run up to now over all jobs, so that a shared deadline waits for
    // each of them. At 21 seconds that is 3 runs of the first job and 7 of the second, 10
    // together.
    for (const auto& [name, times] : want) due += std::count_if(times.begin(), times.end(), [&](Instant t) { return t <= d; });
    ASSERT_TRUE(log_.waitForTotal(due)) << instantText(d);
  }
  for (const auto& [name, times] : want) EXPECT_EQ(log_.times(name), texts(times)) << name;
  // In 120 seconds there are 17 steps of 7 seconds, 40 of 3 seconds and 2 full minutes.
  EXPECT_EQ(log_.total(), 17u + 40u + 2u);
}

// A run that is still going must not hold back the next activation: each second adds one more run
// behind the gate.
TEST_F(SchedulerTest, RunsOfOneJobOverlap) {
  Gate gate;
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 1s", gate.job()));
  scheduler.start();
  clock_.waitForSleepers(1);
  for (int i = 1; i <= 3; ++i) {
    clock_.advance(1s);
    clock_.waitForSleepers(1);
    ASSERT_TRUE(gate.waitForRunning(i));
  }
  EXPECT_EQ(gate.maxRunning(), 3);
  gate.open();
  scheduler.stop();
  EXPECT_EQ(gate.finished(), 3);
}

// The gate must open only after the stop has begun. Opened earlier, the run could finish by itself
// and the test would not show that stop() waits.
TEST_F(SchedulerTest, StopWaitsForRunsInFlight) {
  Gate gate;
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 1s", gate.job()));
  scheduler.start();
  clock_.waitForSleepers(1);
  clock_.advance(1s);
  ASSERT_TRUE(gate.waitForRunning(1));
  clock_.waitForSleepers(1);  // the scheduling thread sleeps until the next run

  // Opened once the stop has begun: the scheduling thread no longer sleeps.
  std::thread opener([&] {
    // While the scheduler sleeps the clock has a deadline; its disappearance shows that the stop
    // has woken the thread.
    EXPECT_TRUE(testing::waitUntil([&] { return !clock_.nextDeadline(); })) << "the stop did not wake the scheduler";
    gate.open();
  });
  scheduler.stop();
  EXPECT_EQ(gate.finished(), 1);
  opener.join();
}

// A bounded stop waits on its clock and names the runs still going at the
// deadline; the scheduler waits for them when it goes.
TEST_F(SchedulerTest, BoundedStopNamesTheRunsItLeaves) {
  Gate gate;
  // Held by pointer so that the test can destroy the scheduler at a chosen moment and look at the
  // gate afterwards.
  auto scheduler = std::make_unique<Scheduler>(clock_);
  ASSERT_TRUE(scheduler->add("@every 1s", gate.job(), 0s, "gated job"));
  ASSERT_TRUE(scheduler->add("@every 1h", [] {}, 0s, "idle job"));
  scheduler->start();
  clock_.waitForSleepers(1);
  clock_.advance(1s);
  ASSERT_TRUE(gate.waitForRunning(1));

  // A second clock for the stop's time limit, so that moving it by 30 seconds does not make
  // further jobs due on the first.
  testing::FakeClock steady(clock_.now());
  const auto deadline = steady.now() + 30s;
  std::vector<std::string> left;
  std::thread stopper([&] { left = scheduler->stopWithin(steady, deadline); });
  // The stop must already be waiting for its deadline before the clock is moved past it.
  steady.waitForDeadline(deadline);
  steady.advance(30s);
  // Joined before the list is read, because the other thread writes it.
  stopper.join();
  EXPECT_EQ(left, std::vector<std::string>{"gated job"});
  EXPECT_EQ(gate.finished(), 0);
  // Opened before the scheduler is destroyed, since its destruction waits for the held run.
  gate.open();
  scheduler.reset();
  EXPECT_EQ(gate.finished(), 1);
}

// With nothing in flight a bounded stop returns without waiting.
TEST_F(SchedulerTest, BoundedStopWithNothingInFlightReturnsAtOnce) {
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 1h", [] {}, 0s, "idle job"));
  scheduler.start();
  clock_.waitForSleepers(1);
  testing::FakeClock steady(clock_.now());
  // Nobody advances this clock, so a stop that slept on it would not come back.
  EXPECT_TRUE(scheduler.stopWithin(steady, steady.now() + 30s).empty());
}

// A job added once runs at its time and never again.
TEST_F(SchedulerTest, OnceJobRunsOnce) {
  Scheduler scheduler(clock_);
  std::atomic<int> runs{0};
  // The due time is 10:00:10.25. Activations fall on full seconds and must not come early, so it
  // is rounded up to 10:00:11.
  scheduler.addOnce(clock_.now() + 10s, [&] { ++runs; }, "once");
  scheduler.start();
  clock_.waitForSleepers(1);
  EXPECT_EQ(nextDeadline(), "2026-01-01T10:00:11Z") << "the first whole second from then";
  clock_.advanceTo(instantAt("2026-01-01T10:00:11Z"));
  EXPECT_TRUE(testing::waitUntil([&] { return runs > 0; }));
  EXPECT_EQ(runs, 1);
  // Gives a wrongly repeated job an hour in which to run again.
  clock_.advance(1h);
  scheduler.stop();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(clock_.nextDeadline()) << "nothing is left to wait for";
}

// After a long stall each job runs once, then an interval job keeps to its
// original sequence.
TEST_F(SchedulerTest, MissedActivationsRunOnce) {
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("@every 10s", log_.job("every")));
  ASSERT_TRUE(scheduler.add("TZ=UTC * * * * *", log_.job("minute")));
  scheduler.start();
  clock_.waitForSleepers(1);

  // Passes 21 interval activations, from 10:00:10 to 10:03:30, and 3 full minutes. Each job still
  // runs once, giving a total of 2. The next deadline is 10:03:40, on the old ten-second sequence,
  // and not ten seconds after the late run.
  clock_.advanceTo(instantAt("2026-01-01T10:03:35Z"));
  clock_.waitForSleepers(1);
  ASSERT_TRUE(log_.waitForTotal(2));
  EXPECT_EQ(log_.times("every"), std::vector<std::string>{"2026-01-01T10:03:35Z"});
  EXPECT_EQ(log_.times("minute"), std::vector<std::string>{"2026-01-01T10:03:35Z"});
  EXPECT_EQ(nextDeadline(), "2026-01-01T10:03:40Z");

  clock_.advanceTo(instantAt("2026-01-01T10:04:00Z"));
  clock_.waitForSleepers(1);
  ASSERT_TRUE(log_.waitForTotal(4));
  EXPECT_EQ(log_.times("every"), (std::vector<std::string>{"2026-01-01T10:03:35Z", "2026-01-01T10:04:00Z"}));
  EXPECT_EQ(log_.times("minute"), (std::vector<std::string>{"2026-01-01T10:03:35Z", "2026-01-01T10:04:00Z"}));
  EXPECT_EQ(nextDeadline(), "2026-01-01T10:04:10Z");
}

// Without jobs the scheduling thread sleeps without a due time, so adding one must wake it to plan
// anew. The job counts from 10:00:04, the fraction being cut off, and is due at 10:00:14.
TEST_F(SchedulerTest, JobAddedWhileRunningStartsFromNow) {
  Scheduler scheduler(clock_);
  scheduler.start();
  clock_.waitForSleepers(1);
  EXPECT_EQ(nextDeadline(), "never");

  clock_.advance(4500ms);  // 10:00:04.75
  ASSERT_TRUE(scheduler.add("@every 10s", log_.job("late")));
  // Waits for this very deadline: a count of sleepers could already be met by the old sleep.
  clock_.waitForDeadline(instantAt("2026-01-01T10:00:14Z"));
  clock_.advanceTo(instantAt("2026-01-01T10:00:14Z"));
  clock_.waitForSleepers(1);
  ASSERT_TRUE(log_.waitForTotal(1));
  EXPECT_EQ(log_.times("late"), std::vector<std::string>{"2026-01-01T10:00:14Z"});
  EXPECT_EQ(nextDeadline(), "2026-01-01T10:00:24Z");
}

// A rejected expression returns its error from add() and leaves no job behind, while a date that
// does not exist is accepted and stays idle.
TEST_F(SchedulerTest, RejectedOrNeverDueSchedulesDoNotRun) {
  Scheduler scheduler(clock_);
  auto rejected = scheduler.add("0 3 * *", log_.job("rejected"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message(), "expected exactly 5 fields, found 4: [0 3 * *]");
  ASSERT_TRUE(scheduler.add("TZ=UTC 0 0 30 2 *", log_.job("never")));
  scheduler.start();
  clock_.waitForSleepers(1);
  EXPECT_EQ(nextDeadline(), "never");
  // Three years on, including the leap year 2028, there is still no 30 February.
  clock_.advance(24h * 365 * 3);
  clock_.waitForSleepers(1);
  scheduler.stop();
  EXPECT_EQ(log_.total(), 0u);
}

// Uses the scheduler's default clock. The mutex, condition and counter are declared before the
// scheduler, so they are destroyed after it and its runs.
TEST(SchedulerRealClock, RunsEverySecondAndStopsAtOnce) {
  std::mutex mu;
  std::condition_variable ran;
  int runs = 0;
  Scheduler scheduler;
  ASSERT_TRUE(scheduler.add("@every 1s", [&] {
    std::lock_guard lock(mu);
    ++runs;
    ran.notify_all();
  }));
  // A far job: stop() must not wait for its activation.
  ASSERT_TRUE(scheduler.add("@yearly", [] {}));
  scheduler.start();
  {
    std::unique_lock lock(mu);
    // Two runs show that the schedule repeats; the wait releases the mutex so that the job can
    // take it.
    EXPECT_TRUE(ran.wait_for(lock, kPatience, [&] { return runs >= 2; }));
  }
  scheduler.stop();
}

// Whether a thread of this process is blocked, waiting for an event.
bool blocked(pid_t tid) {
  // Linux lists each thread here, with its state as one letter after the name in parentheses. The
  // last closing parenthesis is searched for because the name may contain one itself. S means an
  // interruptible sleep. If the file cannot be read the text is empty and the answer is false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');  // the state follows the thread's name
  return name != std::string::npos && stat.size() > name + 2 && stat[name + 2] == 'S';
}

// The result tells why the sleep ended: true when the deadline was reached, false when a stop was
// requested.
TEST(SystemClock, SleepsUntilTheDeadlineUnlessInterrupted) {
  Clock& clock = systemClock();
  std::stop_source source;
  const Instant deadline = clock.now() + 20ms;
  EXPECT_TRUE(clock.sleepUntil(deadline, source.get_token()));
  EXPECT_GE(clock.now(), deadline);

  // Interrupts once this thread is blocked, in the sleep that follows.
  const pid_t sleeper = ::gettid();
  // The thread id is taken before this thread starts, because inside the lambda it would be the
  // interrupter's own.
  std::thread interrupter([&] {
    EXPECT_TRUE(testing::waitUntil([&] { return blocked(sleeper); }));
    source.request_stop();
  });
  // With no reachable deadline, only the stop request can end this sleep.
  EXPECT_FALSE(clock.sleepUntil(Instant::max(), source.get_token()));
  interrupter.join();
  // The stop was requested before this call, so it must return without sleeping the hour.
  EXPECT_FALSE(clock.sleepFor(1h, source.get_token()));
}

}  // namespace
}  // namespace halvora::cron
