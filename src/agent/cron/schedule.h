// Schedules: when a periodic job runs, and the parser of schedule expressions.
//
// An expression is one of
//   "@yearly" (or "@annually"), "@monthly", "@weekly", "@daily" (or
//   "@midnight"), "@hourly";
//   "@every <duration>": a fixed interval in the duration syntax of
//   parseDuration (core/timefmt.h); shorter than one second counts as one
//   second, fractions of a second are cut off;
//   five fields separated by white space: minute (0-59), hour (0-23), day of
//   month (1-31), month (1-12 or jan-dec), day of week (0-6, 0 is Sunday, or
//   sun-sat). Names are matched without regard to case. A field is a
//   comma-separated list of items (empty items are ignored); an item is "*"
//   or "?", a number, or a range "a-b", each optionally followed by "/step";
//   "a/step" runs from a to the field's maximum.
// Either form may start with "TZ=<zone> " or "CRON_TZ=<zone> " (an IANA zone
// name, then white space); otherwise the local zone at parse time applies.
//
// Day rule: a day field counts as unrestricted when one of its items is "*"
// or "?" without a step above 1. When both day fields are restricted, a day
// qualifies if either matches; otherwise it must match both.
//
// Zone changes: each local time a schedule names runs at most once. A local
// time skipped by a forward change runs as far after the change as it lies
// after its start (02:30 on a 02:00 -> 03:00 day runs at 03:30); a repeated
// local time runs at its first occurrence only.
//
// Rejections, with what their %s holds:
//   "empty spec string"                         the expression is ""
//   "provided bad location <zone>: <why>"       <why> is "unknown time zone
//                                               <zone>" or "time: invalid
//                                               location name" (names with
//                                               ".." or a leading slash)
//   "unrecognized descriptor: <expr>"           <expr> is the expression after
//                                               any zone prefix
//   "failed to parse duration <expr>: <why>"    the same <expr>, then
//                                               parseDuration's error
//   "expected exactly 5 fields, found N: [a b]" the fields after any zone
//                                               prefix
//   "failed to parse int from <num>: parsing "<num>": invalid syntax"
//                                               (or "value out of range");
//                                               <num> is the number or name
//                                               being read (a range end, a
//                                               step, or a field holding no
//                                               item at all, such as ",")
//   "negative number (N) not allowed: <num>"    a negative step
// and, where <item> is the comma-separated item being read:
//   "too many hyphens: <item>", "too many slashes: <item>",
//   "beginning of range (N) below minimum (M): <item>",
//   "end of range (N) above maximum (M): <item>",
//   "beginning of range (N) beyond end of range (M): <item>",
//   "step of range should be a positive number: <item>".
// An item is read from left to right, so the first fault found is reported:
// range start, hyphen count, range end, slash count, step, then the bounds.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace halvora::cron {

using Seconds = std::chrono::sys_seconds;

// A rule for activation times. Immutable after parsing; thread-safe.
class Schedule {
 public:
  virtual ~Schedule() = default;

  // The first activation strictly after `after`, in whole seconds, or nullopt
  // when the schedule never fires again (such as "0 0 30 2 *").
  std::optional<Seconds> next(Seconds after) const { return nextAfter(after); }
  std::optional<Seconds> next(std::chrono::system_clock::time_point after) const {
    return nextAfter(std::chrono::floor<std::chrono::seconds>(after));
  }

  // The activation that follows one planned for `planned` and is after
  // `now`: activations missed meanwhile are skipped, and an interval schedule
  // keeps to its sequence planned + k * interval, so it never drifts.
  // REQUIRES: planned <= now.
  virtual std::optional<Seconds> nextAfterRun(Seconds planned, Seconds now) const {
    auto following = nextAfter(planned);
    if (following && *following <= now) following = nextAfter(now);
    return following;
  }

  // True for "@every": a fixed interval from the scheduler's start rather
  // than times on the calendar.
  virtual bool isInterval() const { return false; }

 private:
  virtual std::optional<Seconds> nextAfter(Seconds after) const = 0;
};

// Parses a schedule expression (see above). The text is used as it is: the
// caller trims it where the configuration says so.
[[nodiscard]] Result<std::unique_ptr<Schedule>> parseSchedule(std::string_view expression);

}  // namespace halvora::cron
