#include "agent/cron/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace halvora::cron {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::system_clock::now(); }

  bool sleepUntil(TimePoint deadline, std::stop_token interrupt) override {
    // Waking at least once a minute keeps far deadlines away from the
    // platform's time conversions and lets a stepped wall clock be noticed.
    constexpr auto kLongestWait = std::chrono::minutes(1);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      if (interrupt.stop_requested()) return false;
      const TimePoint current = now();
      if (current >= deadline) return true;
      const TimePoint until = deadline - current > kLongestWait ? current + kLongestWait : deadline;
      cv.wait_until(lock, interrupt, until, [] { return false; });
    }
  }
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: threads still running at exit may ask for the time.
  static SystemClock* clock = new SystemClock;
  return *clock;
}

}  // namespace halvora::cron
