#include "services/reconciler/ticker_loop.h"

#include <algorithm>

namespace halvora {
namespace {

using TimePoint = cron::Clock::TimePoint;
using Duration = TimePoint::duration;

// t + d, held at TimePoint::max() instead of overflowing (a deadline that far
// off means "never").
TimePoint addSaturated(TimePoint t, Duration d) {
  if (d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

}  // namespace

void runTickerLoop(cron::Clock& clock, std::chrono::nanoseconds interval, std::stop_token stop,
                   const std::function<void()>& initialRun, const std::function<void()>& tickRun) {
  const Duration step = std::max<Duration>(std::chrono::duration_cast<Duration>(interval), Duration(1));
  TimePoint next = addSaturated(clock.now(), step);
  initialRun();
  while (!stop.stop_requested()) {
    if (!clock.sleepUntil(next, stop)) return;
    // Every tick up to now is taken by this run; the next one stays on the
    // grid of the first.
    const TimePoint now = clock.now();
    if (now >= next) next = addSaturated(now - (now - next) % step, step);
    tickRun();
  }
}

}  // namespace halvora
