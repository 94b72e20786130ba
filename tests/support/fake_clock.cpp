/*
 * Keeps the fake time and a multiset of the deadlines being slept on, both under mu_. Sleepers and
 * test threads share one condition variable: a change of time wakes sleepers, and a deadline added
 * or removed wakes the waiting test.
 */
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace halvora::testing {

namespace {
// Real time a test waits for the code under test before calling it stuck.
constexpr auto kPatience = std::chrono::seconds(30);
}  // namespace

FakeClock::Instant FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

TimePoint FakeClock::localTime() {
  // now() locks and unlocks by itself, so mu_ must not be held here.
  TimePoint t = toTimePoint(now());
  t.offset = zoneOffset_;
  return t;
}

bool FakeClock::sleepUntil(Instant deadline, std::stop_token interrupt) {
  std::unique_lock lock(mu_);
  auto it = deadlines_.insert(deadline);
  changed_.notify_all();
  // Also returns on a stop request; the result is then false unless the deadline has been reached
  // as well.
  const bool reached = changed_.wait(lock, interrupt, [&] { return now_ >= deadline; });
  // Erasing by iterator removes one entry, so another thread sleeping until the same instant stays
  // listed.
  deadlines_.erase(it);
  changed_.notify_all();
  return reached;
}

void FakeClock::advanceTo(Instant t) {
  std::lock_guard lock(mu_);
  now_ = std::max(now_, t);
  changed_.notify_all();
}

void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<Instant::duration>(d);
  changed_.notify_all();
}

size_t FakeClock::pendingSleepers() const {
  // Sleepers already due but not yet awake are left out.
  return static_cast<size_t>(
      std::count_if(deadlines_.begin(), deadlines_.end(), [&](Instant d) { return d > now_; }));
}

void FakeClock::waitForSleepers(size_t count) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kPatience, [&] { return pendingSleepers() >= count; })) {
    ADD_FAILURE() << "fewer than " << count << " threads went to sleep";
  }
}

void FakeClock::waitForDeadline(Instant deadline) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, kPatience, [&] { return deadlines_.contains(deadline); })) {
    ADD_FAILURE() << "no thread went to sleep until the expected deadline";
  }
}

std::optional<FakeClock::Instant> FakeClock::nextDeadline() {
  std::lock_guard lock(mu_);
  // Strictly later than now: at 10 with deadlines 10 and 25, the answer is 25.
  auto it = deadlines_.upper_bound(now_);
  if (it == deadlines_.end()) return std::nullopt;
  return *it;
}

}  // namespace halvora::testing
