// Splay: the per-host offset of calendar jobs, the delayed schedule, and its
// spread over a fleet of generated ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/cron/scheduler.h"
#include "agent/cron/splay.h"
#include "core/timefmt.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace halvora::cron {
namespace {

using namespace std::chrono_literals;
using Instant = Clock::Instant;

// Text that does not parse is reported as a non-fatal failure and becomes the Unix epoch, so the
// caller runs on with a wrong but defined time. A fraction of a second is dropped.
Seconds utc(const std::string& rfc3339) {
  auto t = parseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return Seconds(std::chrono::seconds(t ? t->seconds : 0));
}

std::string splayText(Seconds t) { return formatRfc3339(TimePoint::fromUnix(t.time_since_epoch().count(), 0)); }

// Rounds down to the whole second before formatting, so an instant and a Seconds value within the
// same second give the same text and can be compared as strings.
std::string splayText(Instant t) {
  return splayText(std::chrono::floor<std::chrono::seconds>(t));
}

// Ids shaped like the agent's own (random UUIDs), from a fixed seed.
std::vector<std::string> generatedIds(size_t n) {
  // The standard fixes this engine's output for a given seed, so the ids and the statistics built
  // on them repeat from run to run. A shorter list is a prefix of a longer one.
  std::mt19937_64 rng(20261217);
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    // The two draws are separate initialisers, so a is drawn before b. Drawn inside the snprintf
    // argument list, their order would be unspecified and the ids could differ between compilers.
    const uint64_t a = rng(), b = rng();
    char buf[40];
    // The literal 4 sets the UUID version, and 0x8000 over 14 random bits keeps the fourth group
    // between 8000 and bfff. The text is 8+4+4+4+12 digits and 4 dashes, 36 characters, which with
    // the terminator fits the 40 bytes.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    ids.push_back(buf);
  }
  return ids;
}

TEST(SplayOffset, ZeroOrSubSecondSplayGivesNoOffset) {
  for (const std::string id : {"", "host-a", "3f1c9a2e-0b7d-4c1e-9a55-1d2e3f405162"}) {
    EXPECT_EQ(splayOffset(id, 0s), 0s) << id;
  }
}

TEST(SplayOffset, StableForOneIdAndInsideTheWindow) {
  // The window is half-open: an offset may be 0 but never the window itself, so 1s permits 0
  // alone. Passing a fresh copy of the id shows that the offset follows from the text, not from
  // the string object.
  const std::vector<std::chrono::seconds> windows = {1s, 2s, 59s, 1h, 6h, kMaxSplay};
  for (const std::string& id : generatedIds(200)) {
    for (auto window : windows) {
      const auto offset = splayOffset(id, window);
      EXPECT_GE(offset, 0s) << id;
      EXPECT_LT(offset, window) << id;
      EXPECT_EQ(splayOffset(std::string(id), window), offset) << "same id, same offset: " << id;
    }
  }
  EXPECT_EQ(splayOffset("x", 1s), 0s) << "a one-second window has one slot";
}

TEST(SplayOffset, DifferentIdsGetDifferentOffsets) {
  // A set keeps equal offsets once, so its size is the number of distinct offsets. With 100 ids in
  // 3600 slots about 1.4 colliding pairs are expected (100*99/2/3600).
  std::set<std::chrono::seconds> seen;
  for (const std::string& id : generatedIds(100)) seen.insert(splayOffset(id, 1h));
  // 100 draws from 3600 seconds: a handful of collisions at most.
  EXPECT_GT(seen.size(), 90u);
}

// 10,000 hosts over a one-hour splay: how many start in each minute.
TEST(SplayOffset, SpreadsAFleetEvenlyOverTheWindow) {
  constexpr size_t kHosts = 10000;
  constexpr int kMinutes = 60;
  std::vector<int> perMinute(kMinutes, 0);
  for (const std::string& id : generatedIds(kHosts)) {
    // Dividing two durations gives a whole count, so 3599s / 1min is 59. The index stays within
    // the 60 counters only while splayOffset keeps below the window.
    ++perMinute[static_cast<size_t>(splayOffset(id, 1h) / 1min)];
  }
  const double mean = static_cast<double>(kHosts) / kMinutes;
  const int largest = *std::max_element(perMinute.begin(), perMinute.end());
  const int smallest = *std::min_element(perMinute.begin(), perMinute.end());
  double chiSquare = 0;
  // Each minute adds its squared distance from the mean of 166.7, divided by that mean. A minute
  // with 180 starts adds about 1.07.
  for (int c : perMinute) chiSquare += (c - mean) * (c - mean) / mean;
  std::printf("splay 1h over %zu ids: mean %.1f per minute, largest %d (%.2fx mean), smallest %d, "
              "chi-square %.1f (59 degrees of freedom)\n",
              kHosts, mean, largest, largest / mean, smallest, chiSquare);
  // Loose bounds: a uniform spread stays within 30 % of the mean in every
  // minute (about 5 standard deviations); chi-square above 120 has odds
  // below 1e-5 for a uniform draw.
  EXPECT_LT(largest, mean * 1.3);
  EXPECT_GT(smallest, mean * 0.7);
  EXPECT_LT(chiSquare, 120.0);
}

TEST(DelaySchedule, ShiftsEveryActivationByTheOffset) {
  struct Case {
    std::string expression;
    std::chrono::seconds offset;
    std::string after;
    std::vector<std::string> want;
  };
  // Each case lists consecutive activations after the given time. In the last one 2 January 2026
  // is a Friday, so the weekday range 1-5 puts the following run on Monday the 5th, with the ten
  // minutes added to both.
  const std::vector<Case> cases = {
      {"CRON_TZ=UTC @daily", 0s, "2026-01-01T10:00:00Z", {"2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z"}},
      {"CRON_TZ=UTC @daily", 37min + 5s, "2026-01-01T10:00:00Z", {"2026-01-02T00:37:05Z", "2026-01-03T00:37:05Z"}},
      // Inside the window after a slot, that slot's delayed run is still ahead.
      {"CRON_TZ=UTC @daily", 2h, "2026-01-01T01:00:00Z", {"2026-01-01T02:00:00Z", "2026-01-02T02:00:00Z"}},
      // A delay longer than the period: the 09:00 slot's run is still ahead.
      {"CRON_TZ=UTC @hourly", 90min, "2026-01-01T10:00:00Z", {"2026-01-01T10:30:00Z", "2026-01-01T11:30:00Z"}},
      {"TZ=UTC 0 3 * * 1-5", 10min, "2026-01-01T10:00:00Z", {"2026-01-02T03:10:00Z", "2026-01-05T03:10:00Z"}},
  };
  for (const Case& c : cases) {
    auto parsed = parseSchedule(c.expression);
    ASSERT_TRUE(parsed) << c.expression;
    auto delayed = delaySchedule(std::move(*parsed), c.offset);
    std::vector<std::string> got;
    // Each activation is fed back as the next starting point, so next() has to return a time
    // strictly after its argument, or the same run would repeat. If the schedule ends early, got
    // stays short and the comparison fails without an empty result being read.
    auto t = delayed->next(utc(c.after));
    for (size_t i = 0; t && i < c.want.size(); ++i) {
      got.push_back(splayText(*t));
      t = delayed->next(*t);
    }
    EXPECT_EQ(got, c.want) << c.expression << " + " << formatDuration(c.offset);
    EXPECT_FALSE(delayed->isInterval());
  }
}

// The first argument is the planned run, the second the time of waking. By noon on the 5th that
// day's 03:00 run has passed as well, so the runs of the 3rd to the 5th are not made up.
TEST(DelaySchedule, CatchingUpSkipsMissedSlotsAndKeepsTheOffset) {
  auto delayed = delaySchedule(*parseSchedule("CRON_TZ=UTC @daily"), 3h);
  // Planned for the 2nd, woken on the 5th at noon: the next is the 6th.
  auto next = delayed->nextAfterRun(utc("2026-01-02T03:00:00Z"), utc("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(next);
  EXPECT_EQ(splayText(*next), "2026-01-06T03:00:00Z");
}

// Jobs append the fake clock's time to runs_ under their name, and the test moves that clock and
// waits for the entries. mu_ guards runs_ because the jobs may run on another thread than the
// test.
class SplayedScheduler : public ::testing::Test {
 protected:
  testing::FakeClock clock_{Instant(utc("2026-01-01T10:00:00Z").time_since_epoch())};
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> runs_;

  // The name is captured by value because the closure outlives this call. It also holds this, so
  // no job may run after the fixture is gone.
  Scheduler::Job job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      runs_[name].push_back(splayText(clock_.now()));
    };
  }
  size_t total() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [name, times] : runs_) n += times.size();
    return n;
  }
  // Waiting for at least n and then asserting exactly n turns a surplus run into a failure instead
  // of a timeout. A failed ASSERT here returns from this helper only, not from the calling test.
  void waitForTotal(size_t n) {
    testing::waitUntil([&] { return total() >= n; });
    ASSERT_EQ(total(), n);
  }
};

TEST_F(SplayedScheduler, CalendarRunsLandAtSlotPlusOffsetIntervalsKeepTheirTimes) {
  const auto offset = splayOffset("3f1c9a2e-0b7d-4c1e-9a55-1d2e3f405162", 1h);
  // With a zero offset a shifted run could not be told from an unshifted one.
  ASSERT_GT(offset, 0s);
  Scheduler scheduler(clock_);
  // The outer result says whether the job was accepted, and the value inside it whether the offset
  // was applied: true for both calendar schedules, false for @every.
  auto daily = scheduler.add("CRON_TZ=UTC @daily", job("daily"), offset);
  ASSERT_TRUE(daily);
  EXPECT_TRUE(*daily) << "a descriptor is a calendar schedule";
  auto fields = scheduler.add("TZ=UTC 30 12 * * *", job("fields"), offset);
  ASSERT_TRUE(fields);
  EXPECT_TRUE(*fields);
  auto every = scheduler.add("@every 6h", job("every"), offset);
  ASSERT_TRUE(every);
  EXPECT_FALSE(*every) << "@every is left alone";
  scheduler.start();

  // Through two days, one wake-up at a time.
  const Instant end = Instant(utc("2026-01-03T06:00:00Z").time_since_epoch());
  size_t expected = 0;
  for (;;) {
    // The scheduler must be asleep again before its deadline is read, otherwise the deadline may
    // not be the one that follows the last run. Eleven rounds are expected: two daily, two at
    // 12:30 and seven six-hourly.
    clock_.waitForSleepers(1);
    auto next = clock_.nextDeadline();
    ASSERT_TRUE(next);
    if (*next > end) break;
    clock_.advanceTo(*next);
    ++expected;  // no two of these jobs share a second on this id
    waitForTotal(expected);
  }
  scheduler.stop();

  // runs_ is read without mu_ from here on, which relies on no job running once stop() has
  // returned.
  const Seconds day1 = utc("2026-01-02T00:00:00Z"), day2 = utc("2026-01-03T00:00:00Z");
  EXPECT_EQ(runs_["daily"], (std::vector<std::string>{splayText(day1 + offset), splayText(day2 + offset)}));
  EXPECT_EQ(runs_["fields"], (std::vector<std::string>{splayText(utc("2026-01-01T12:30:00Z") + offset),
                                                       splayText(utc("2026-01-02T12:30:00Z") + offset)}));
  std::vector<std::string> sixHourly;
  // Interval times count from the start at 10:00, so the first is 16:00 and the last before the
  // end is 04:00 on the 3rd.
  for (auto t = utc("2026-01-01T16:00:00Z"); t <= utc("2026-01-03T06:00:00Z"); t += 6h) sixHourly.push_back(splayText(t));
  EXPECT_EQ(runs_["every"], sixHourly);
}

TEST_F(SplayedScheduler, ZeroOffsetRunsAtTheSlot) {
  Scheduler scheduler(clock_);
  ASSERT_TRUE(scheduler.add("CRON_TZ=UTC @daily", job("daily"), 0s));
  scheduler.start();
  clock_.waitForSleepers(1);
  // With no offset the sleeper's deadline must be midnight itself. It is checked before the clock
  // moves, so planning and running are verified separately.
  ASSERT_TRUE(clock_.nextDeadline());
  EXPECT_EQ(splayText(*clock_.nextDeadline()), "2026-01-02T00:00:00Z");
  clock_.advanceTo(*clock_.nextDeadline());
  waitForTotal(1);
  scheduler.stop();
  EXPECT_EQ(runs_["daily"], (std::vector<std::string>{"2026-01-02T00:00:00Z"}));
}

}  // namespace
}  // namespace halvora::cron
