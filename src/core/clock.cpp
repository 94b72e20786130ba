/*
 * Implements the wall clock and the monotonic clock behind Clock, along with the conversions
 * between instants and TimePoint. Both clocks sleep through sleepInSteps, which asks the given
 * clock for the time again after each wait. sleepFor only computes a deadline from now() and
 * passes it to the virtual sleepUntil, so a derived clock governs both kinds of sleep.
 */
#include "core/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace halvora {

namespace {

using Duration = Clock::Instant::duration;

// Sleeps in steps of at most a minute, which keeps far deadlines away from
// the platform's time conversions and lets a stepped wall clock be noticed.
bool sleepInSteps(Clock& clock, Clock::Instant deadline, std::stop_token interrupt) {
  constexpr auto kLongestWait = std::chrono::minutes(1);
  // Local to the call and never notified: a wait ends by timeout or through the stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    const Clock::Instant current = clock.now();
    if (current >= deadline) return true;
    if (interrupt.stop_requested()) return false;
    // A deadline 150 seconds away is waited for in steps of 60, 60 and 30 seconds.
    const auto wait = std::min<Duration>(deadline - current, kLongestWait);
    cv.wait_for(lock, interrupt, wait, [] { return false; });
  }
}

class SystemClock final : public Clock {
 public:
  Instant now() override { return std::chrono::system_clock::now(); }
  bool sleepUntil(Instant deadline, std::stop_token interrupt) override {
    return sleepInSteps(*this, deadline, interrupt);
  }
};

class MonotonicClock final : public Clock {
 public:
  Instant now() override {
    // The steady time is put into the system clock's type to fit the interface. It counts from
    // another epoch, so its instants must not be compared with those of systemClock.
    return Instant(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  bool sleepUntil(Instant deadline, std::stop_token interrupt) override {
    return sleepInSteps(*this, deadline, interrupt);
  }
};

}  // namespace

bool Clock::sleepFor(std::chrono::nanoseconds duration, std::stop_token interrupt) {
  const Instant start = now();
  const auto step = std::chrono::duration_cast<Duration>(duration);
  // Comparing with the room left avoids the overflow that start + step could cause; a duration too
  // long to fit sleeps until interrupted.
  const Instant deadline = step > Instant::max() - start ? Instant::max() : start + step;
  return sleepUntil(deadline, std::move(interrupt));
}

TimePoint Clock::localTime() { return toTimePoint(now()).local(); }

TimePoint toTimePoint(Clock::Instant instant) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so instants before the epoch need a borrow: -1 ns gives 0
  // seconds and -1 nanos, which becomes -1 seconds and 999,999,999 nanos.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return TimePoint::fromUnix(seconds, static_cast<int32_t>(nanos));
}

Clock::Instant toInstant(const TimePoint& t) {
  return Clock::Instant(std::chrono::duration_cast<Duration>(std::chrono::seconds(t.seconds) +
                                                             std::chrono::nanoseconds(t.nanos)));
}

// Never destroyed: threads still running at exit may ask for the time.
Clock& systemClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

Clock& monotonicClock() {
  // Left allocated for the same reason as systemClock.
  static MonotonicClock* clock = new MonotonicClock;
  return *clock;
}

}  // namespace halvora
