#include "agent/cron/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace halvora::cron {

namespace {

using Duration = Clock::TimePoint::duration;

// Sleeps in steps of at most a minute, which keeps far deadlines away from
// the platform's time conversions and lets a stepped wall clock be noticed.
bool sleepInSteps(Clock& clock, Clock::TimePoint deadline, std::stop_token interrupt) {
  constexpr auto kLongestWait = std::chrono::minutes(1);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    const Clock::TimePoint current = clock.now();
    if (current >= deadline) return true;
    if (interrupt.stop_requested()) return false;
    const auto wait = std::min<Duration>(deadline - current, kLongestWait);
    cv.wait_for(lock, interrupt, wait, [] { return false; });
  }
}

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }
  bool sleepUntil(TimePoint deadline, std::stop_token interrupt) override {
    return sleepInSteps(*this, deadline, interrupt);
  }
};

class MonotonicClock final : public Clock {
 public:
  TimePoint now() override {
    return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  bool sleepUntil(TimePoint deadline, std::stop_token interrupt) override {
    return sleepInSteps(*this, deadline, interrupt);
  }
};

}  // namespace

// Never destroyed: threads still running at exit may ask for the time.
Clock& systemClock() {
  static SystemClock* clock = new SystemClock;
  return *clock;
}

Clock& monotonicClock() {
  static MonotonicClock* clock = new MonotonicClock;
  return *clock;
}

}  // namespace halvora::cron
