// Splay: spreads the calendar jobs of a fleet over a window.
//
// Thousands of hosts with one configuration would otherwise start their
// daily scan in the same second. Each host delays every activation of a
// calendar schedule (descriptors and five-field expressions, not "@every")
// by an offset of its own in [0, splay), derived from its agent id: the same
// after a restart, spread evenly across ids.
//
// Thread-safe: pure functions and an immutable schedule.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "agent/cron/schedule.h"

namespace halvora::cron {

// The longest splay honoured. Longer windows are cut to it: a week covers
// the longest period anyone spreads ("@weekly"), and keeps every delayed
// time far inside the clock's range.
inline constexpr std::chrono::seconds kMaxSplay = std::chrono::hours(24 * 7);

// The host's offset in whole seconds, in [0, splay); 0 when splay is under
// one second. Derived from the SHA-256 of the id, so it is stable for one id
// and uniform across ids.
// REQUIRES: 0 <= splay <= kMaxSplay.
std::chrono::seconds splayOffset(std::string_view hostId, std::chrono::seconds splay);

// The schedule whose activations come `offset` after those of `inner`.
// REQUIRES: inner is set; 0 <= offset <= kMaxSplay.
std::unique_ptr<Schedule> delaySchedule(std::unique_ptr<Schedule> inner, std::chrono::seconds offset);

}  // namespace halvora::cron
