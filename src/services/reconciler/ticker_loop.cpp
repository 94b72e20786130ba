#include "services/reconciler/ticker_loop.h"

#include <algorithm>

namespace halvora {
namespace {

using Instant = Clock::Instant;
using Duration = Instant::duration;

// t + d, held at Instant::max() instead of overflowing (a deadline that far
// off means "never").
Instant addSaturated(Instant t, Duration d) {
  if (d > Instant::max() - t) return Instant::max();
  return t + d;
}

}  // namespace

void runTickerLoop(Clock& clock, std::chrono::nanoseconds interval, std::stop_token stop,
                   const std::function<void()>& initialRun, const std::function<void()>& tickRun) {
  const Duration step = std::max<Duration>(std::chrono::duration_cast<Duration>(interval), Duration(1));
  Instant next = addSaturated(clock.now(), step);
  initialRun();
  while (!stop.stop_requested()) {
    if (!clock.sleepUntil(next, stop)) return;
    // Every tick up to now is taken by this run; the next one stays on the
    // grid of the first.
    const Instant now = clock.now();
    if (now >= next) next = addSaturated(now - (now - next) % step, step);
    tickRun();
  }
}

}  // namespace halvora
