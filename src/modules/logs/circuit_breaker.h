// Fails fast while the peer keeps failing: after maxFailures failed calls in
// a row the breaker opens and refuses calls until resetTimeout has passed
// since the last failure; then one call at a time is tried ("half-open"),
// and a success closes it again.
//
// Thread-safe: the lock guards the state only and is not held while the
// operation runs, so GetState never waits for a call in flight. Calls that
// overlap are each counted; the logs module runs one delivery at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace halvora::logs {

class CircuitBreaker {
 public:
  // REQUIRES: clock outlives the breaker.
  CircuitBreaker(int maxFailures, std::chrono::nanoseconds resetTimeout, Clock& clock)
      : maxFailures_(maxFailures), resetTimeout_(resetTimeout), clock_(clock) {}

  // fn's result, or "circuit breaker is open (failing fast)" without running it.
  [[nodiscard]] Status Call(const std::function<Status()>& fn);
  // "closed", "open" or "half-open".
  std::string GetState();

 private:
  const int maxFailures_;
  const std::chrono::nanoseconds resetTimeout_;
  Clock& clock_;
  std::mutex mu_;
  int failureCount_ = 0;
  Clock::Instant lastFailureTime_{};
  std::string state_ = "closed";
};

}  // namespace halvora::logs
