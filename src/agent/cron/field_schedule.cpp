#include "agent/cron/field_schedule.h"

#include <cctz/civil_time.h>

namespace halvora::cron {

namespace {

// A satisfiable day-of-month and month pair recurs within eight years
// (29 February across a century without leap day); past this the schedule
// can never fire.
constexpr int kSearchYears = 10;

int weekdayNumber(const cctz::civil_day& day) {
  switch (cctz::get_weekday(day)) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return 0;
}

}  // namespace

bool FieldSchedule::dayMatches(const cctz::civil_day& day) const {
  bool domMatch = fields_.dayOfMonth.has(day.day());
  bool dowMatch = fields_.dayOfWeek.has(weekdayNumber(day));
  if (fields_.dayOfMonth.unrestricted || fields_.dayOfWeek.unrestricted) return domMatch && dowMatch;
  return domMatch || dowMatch;
}

// Walks local (civil) minutes after the local time of `after`, skipping whole
// months, days and hours that cannot match, then maps the first matching local
// time back to an instant. Searching in local time is what makes each local
// time run at most once across zone changes.
std::optional<Seconds> FieldSchedule::nextAfter(Seconds after) const {
  const cctz::civil_second localAfter = zone_.lookup(after).cs;
  cctz::civil_minute c = cctz::civil_minute(localAfter) + 1;
  const cctz::civil_minute limit(cctz::civil_year(c) + kSearchYears);

  while (c < limit) {
    if (!fields_.month.has(c.month())) {
      c = cctz::civil_minute(cctz::civil_month(c) + 1);
      continue;
    }
    if (!dayMatches(cctz::civil_day(c))) {
      c = cctz::civil_minute(cctz::civil_day(c) + 1);
      continue;
    }
    if (!fields_.hour.has(c.hour())) {
      c = cctz::civil_minute(cctz::civil_hour(c) + 1);
      continue;
    }
    if (!fields_.minute.has(c.minute())) {
      c += 1;
      continue;
    }

    const auto found = zone_.lookup(cctz::civil_second(c));
    // A skipped local time maps forward past the change ("pre"); a repeated
    // one to its first occurrence unless that is not after `after`.
    Seconds at = found.pre;
    if (found.kind == cctz::time_zone::civil_lookup::REPEATED && at <= after) at = found.post;
    if (at > after) return at;
    c += 1;
  }
  return std::nullopt;
}

}  // namespace halvora::cron
