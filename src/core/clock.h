// Clock: the time source and the sleeping that timed work goes through (the
// scheduler, the reconciliation loop, retry waits, state stamps), so tests
// drive time with a fake clock instead of waiting.
//
// Thread safety: implementations must be thread-safe; several threads may
// read the time and sleep at once.
#pragma once

#include <chrono>
#include <stop_token>

#include "core/value.h"

namespace halvora {

class Clock {
 public:
  using Instant = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // The current time on this clock's time line.
  virtual Instant now() = 0;

  // Blocks until now() has reached `deadline` (returns true) or a stop is
  // requested on `interrupt`, also one requested before the call (returns
  // false unless the deadline has come as well). Instant::max() sleeps until
  // interrupted.
  virtual bool sleepUntil(Instant deadline, std::stop_token interrupt) = 0;

  bool sleepFor(std::chrono::nanoseconds duration, std::stop_token interrupt);

  // The current time as a point in time in the local zone, for stamps that
  // are written out. Meaningful for wall clocks only.
  virtual TimePoint localTime();
};

// The point in time of an instant, in UTC.
TimePoint toTimePoint(Clock::Instant instant);
// The instant of a point in time (its zone does not matter).
Clock::Instant toInstant(const TimePoint& t);

// The real wall clock, for the life of the process.
Clock& systemClock();

// A clock that only moves forward, for intervals: stepping the wall clock
// neither delays nor hurries what waits on it. Its time is not the time of
// day.
Clock& monotonicClock();

}  // namespace halvora
