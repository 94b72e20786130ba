/*
 * Call takes the lock twice, first to refuse or admit the call and then, after fn has run
 * unlocked, to record its outcome.
 */
#include "modules/logs/circuit_breaker.h"

#include "core/log.h"

namespace halvora::logs {

Status CircuitBreaker::Call(const std::function<Status()>& fn) {
  {
    std::lock_guard lock(mu_);
    // Only a call ends the open state; until one arrives, GetState still answers "open" after the
    // timeout.
    if (state_ == "open" && clock_.now() - lastFailureTime_ > resetTimeout_) {
      state_ = "half-open";
      failureCount_ = 0;
      consoleLine("Circuit breaker transitioning to half-open state");
    }
    if (state_ == "open") return fail("circuit breaker is open (failing fast)");
  }
  // Not under the lock: fn may wait on the network for minutes, and
  // GetState must answer meanwhile.
  Status result = fn();
  std::lock_guard lock(mu_);
  if (!result) {
    ++failureCount_;
    lastFailureTime_ = clock_.now();
    if (failureCount_ >= maxFailures_) {
      state_ = "open";
      consolef("Circuit breaker opened after {} failures\n", failureCount_);
    }
    return result;
  }
  if (state_ == "half-open") {
    state_ = "closed";
    consoleLine("Circuit breaker closed after successful call");
  }
  // Only failures in a row add up: with maxFailures_ at 3, two failures, a success and a failure
  // leave the count at 1.
  failureCount_ = 0;
  return result;
}

std::string CircuitBreaker::GetState() {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace halvora::logs
