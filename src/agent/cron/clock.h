// The time source and the sleeping the scheduler (and other timed work) goes
// through, so tests can drive time with a fake clock instead of waiting.
//
// Implementations must be thread-safe: several threads may sleep at once.
#pragma once

#include <chrono>
#include <stop_token>

namespace halvora::cron {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual TimePoint now() = 0;

  // Blocks until now() has reached `deadline` (returns true) or a stop is
  // requested on `interrupt`, also one requested before the call (returns
  // false unless the deadline has come as well). TimePoint::max() sleeps
  // until interrupted.
  virtual bool sleepUntil(TimePoint deadline, std::stop_token interrupt) = 0;

  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token interrupt) {
    return sleepUntil(now() + std::chrono::duration_cast<TimePoint::duration>(duration), interrupt);
  }
};

// The real clock, for the life of the process.
Clock& systemClock();

// A clock that only moves forward, for intervals: stepping the wall clock
// neither delays nor hurries what waits on it. Its time is not the time of day.
Clock& monotonicClock();

}  // namespace halvora::cron
