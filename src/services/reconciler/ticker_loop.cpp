#include "services/reconciler/ticker_loop.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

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

class MonotonicClock final : public cron::Clock {
 public:
  TimePoint now() override {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }

  bool sleepUntil(TimePoint deadline, std::stop_token interrupt) override {
    // Waiting in bounded steps keeps a far deadline clear of overflow in the
    // conversion to the steady clock.
    constexpr auto kLongestWait = std::chrono::minutes(1);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      const TimePoint current = now();
      if (current >= deadline) return true;
      if (interrupt.stop_requested()) return false;
      const auto wait = std::min<Duration>(deadline - current, kLongestWait);
      cv.wait_for(lock, interrupt, wait, [] { return false; });
    }
  }
};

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

cron::Clock& monotonicClock() {
  // Never destroyed: the loop that uses it lasts as long as the process.
  static MonotonicClock* clock = new MonotonicClock;
  return *clock;
}

}  // namespace halvora
