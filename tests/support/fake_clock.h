// A clock whose time moves only when a test says so. Threads sleeping on it
// wake when the test advances time past their deadline (or when they are
// interrupted), so timed code is tested without waiting.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>

#include "agent/cron/clock.h"

namespace halvora::testing {

class FakeClock final : public cron::Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint now() override;
  bool sleepUntil(TimePoint deadline, std::stop_token interrupt) override;

  // Moves time to t (never backwards) and wakes the sleepers that are due.
  void advanceTo(TimePoint t);
  void advance(std::chrono::nanoseconds d);

  // Blocks until at least `count` threads sleep with a deadline after now():
  // they have handled everything that was due and wait for the future.
  // Both waits give up, failing the current test, after 30 s of real time.
  void waitForSleepers(size_t count);

  // Blocks until a thread sleeps with exactly this deadline.
  void waitForDeadline(TimePoint deadline);

  // The earliest deadline after now() among the sleepers, if any.
  std::optional<TimePoint> nextDeadline();

 private:
  size_t pendingSleepers() const;  // REQUIRES: mu_ held

  std::mutex mu_;
  std::condition_variable_any changed_;
  TimePoint now_;
  std::multiset<TimePoint> deadlines_;
};

}  // namespace halvora::testing
