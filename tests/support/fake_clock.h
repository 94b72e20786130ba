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

#include "core/clock.h"

namespace halvora::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start) : now_(start) {}
  // Starts at the instant of t; localTime() reports times in t's zone.
  explicit FakeClock(const TimePoint& t) : now_(toInstant(t)), zoneOffset_(t.offset) {}

  Instant now() override;
  bool sleepUntil(Instant deadline, std::stop_token interrupt) override;
  TimePoint localTime() override;

  // Moves time to t (never backwards) and wakes the sleepers that are due.
  void advanceTo(Instant t);
  void advance(std::chrono::nanoseconds d);

  // Blocks until at least `count` threads sleep with a deadline after now():
  // they have handled everything that was due and wait for the future.
  // Both waits give up, failing the current test, after 30 s of real time.
  void waitForSleepers(size_t count);

  // Blocks until a thread sleeps with exactly this deadline.
  void waitForDeadline(Instant deadline);

  // The earliest deadline after now() among the sleepers, if any.
  std::optional<Instant> nextDeadline();

 private:
  size_t pendingSleepers() const;  // REQUIRES: mu_ held

  std::mutex mu_;
  std::condition_variable_any changed_;
  Instant now_;
  int32_t zoneOffset_ = 0;
  std::multiset<Instant> deadlines_;
};

}  // namespace halvora::testing
