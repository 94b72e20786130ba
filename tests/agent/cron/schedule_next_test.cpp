// Activation times of parsed schedules: every descriptor, every field form,
// the day-field rule, and local times around zone changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/cron/schedule.h"
#include "core/timefmt.h"
#include "support/test_support.h"

namespace halvora::cron {
namespace {

// Converts a time with any offset to an instant, so 03:30:00+02:00 and 01:30:00Z give the same
// value. Parsed fractions are dropped. A text that does not parse is reported and the function
// goes on with the epoch, because a fatal assertion cannot be used in a function that returns a
// value.
Seconds secondsAt(const std::string& rfc3339) {
  auto t = parseRfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return Seconds(std::chrono::seconds(t ? t->seconds : 0));
}

// Both sides of a comparison go through this UTC form, so an expected time may be written in local
// time with its offset and a failure still shows readable times.
std::string secondsText(Seconds s) { return formatUtcSeconds(TimePoint::fromUnix(s.time_since_epoch().count())); }

// One expression, the instant to search from, and the activations that must follow in this order.
// The list need not be complete: nothing is checked after its last entry.
struct NextCase {
  const char* expression;
  const char* from;
  std::vector<const char*> runs;  // each one the next activation after the one before
};

// Parses the expression once and asks the same schedule for one activation after another. The
// fatal assertions leave only this helper, so a caller's loop still goes on to its next case, and
// the trace line tells which expression failed.
void expectRuns(const NextCase& c) {
  SCOPED_TRACE(c.expression);
  auto schedule = parseSchedule(c.expression);
  ASSERT_TRUE(schedule) << schedule.error().message();
  Seconds t = secondsAt(c.from);
  for (const char* want : c.runs) {
    auto next = (*schedule)->next(t);
    ASSERT_TRUE(next) << "no run after " << secondsText(t);
    EXPECT_EQ(secondsText(*next), secondsText(secondsAt(want))) << "after " << secondsText(t);
    // The found time becomes the next starting point. This works only because next() looks
    // strictly later than its argument; if it could return the argument itself, the chain would
    // stand still.
    t = *next;
  }
}

// Calendar descriptors snap to boundaries, while @every counts from the time it is given: 60s
// after 10:00:07 is 10:01:07, not 10:01:00. A start that lies exactly on a boundary is not
// returned, so @daily from midnight on 1 January gives 2 January.
TEST(ScheduleNext, Descriptors) {
  // The calendar cases name a zone so that their results do not depend on the machine's own. In
  // the Berlin case 01:30+01:00 is 00:30 UTC; one hour later is 01:30 UTC, which local clocks show
  // as 03:30+02:00.
  const NextCase cases[] = {
      {"TZ=UTC @yearly", "2026-05-05T12:00:00Z", {"2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}},
      {"TZ=UTC @annually", "2026-12-31T23:59:59Z", {"2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"}},
      {"TZ=UTC @monthly", "2026-01-31T10:00:00Z", {"2026-02-01T00:00:00Z", "2026-03-01T00:00:00Z"}},
      // 2026-01-01 is a Thursday.
      {"TZ=UTC @weekly", "2026-01-01T00:00:00Z", {"2026-01-04T00:00:00Z", "2026-01-11T00:00:00Z"}},
      {"TZ=UTC @daily", "2026-01-01T00:00:00Z", {"2026-01-02T00:00:00Z", "2026-01-03T00:00:00Z"}},
      {"TZ=UTC @midnight", "2026-02-28T23:59:59Z", {"2026-03-01T00:00:00Z", "2026-03-02T00:00:00Z"}},
      {"TZ=UTC @hourly", "2026-01-01T10:59:59Z", {"2026-01-01T11:00:00Z", "2026-01-01T12:00:00Z"}},
      {"@every 10m", "2026-01-01T10:00:00Z", {"2026-01-01T10:10:00Z", "2026-01-01T10:20:00Z"}},
      {"@every 60s", "2026-01-01T10:00:07Z", {"2026-01-01T10:01:07Z", "2026-01-01T10:02:07Z"}},
      {"@every 1.5h", "2026-01-01T10:00:00Z", {"2026-01-01T11:30:00Z", "2026-01-01T13:00:00Z"}},
      {"@every 1h30m", "2026-01-01T10:00:00Z", {"2026-01-01T11:30:00Z"}},
      // Below a second counts as a second; fractions are cut off.
      {"@every 500ms", "2026-01-01T10:00:00Z", {"2026-01-01T10:00:01Z", "2026-01-01T10:00:02Z"}},
      {"@every 2.9s", "2026-01-01T10:00:00Z", {"2026-01-01T10:00:02Z", "2026-01-01T10:00:04Z"}},
      {"@every 0s", "2026-01-01T10:00:00Z", {"2026-01-01T10:00:01Z"}},
      {"@every -5m", "2026-01-01T10:00:00Z", {"2026-01-01T10:00:01Z"}},
      // An interval is real time, whatever the zone's clocks do.
      {"TZ=Europe/Berlin @every 1h", "2026-03-29T01:30:00+01:00", {"2026-03-29T03:30:00+02:00"}},
  };
  for (const auto& c : cases) expectRuns(c);
}

// Each case pins one way of writing a field. A step counts from the start of its range: 10-20/5
// gives 10, 15 and 20, jan-mar/2 gives January and March, and JAN/5 gives months 1, 6 and 11.
// Names of months and weekdays are accepted in either case.
TEST(ScheduleNext, FieldForms) {
  // Several starts are themselves matching times and must be passed over: midnight UTC on 1
  // January is 09:00 in Tokyo, so the first run there is a day later. In New York it is still the
  // evening before, so 09:00 on 1 January lies ahead. The case with the no-break space splits its
  // string literal because a hex escape would otherwise take the following digit 3 as part of
  // itself.
  const NextCase cases[] = {
      {"TZ=UTC 5 * * * *", "2026-01-01T10:00:00Z", {"2026-01-01T10:05:00Z", "2026-01-01T11:05:00Z"}},
      {"TZ=UTC 0 * * * *", "2026-01-01T10:59:59Z", {"2026-01-01T11:00:00Z"}},
      {"TZ=UTC */15 * * * *",
       "2026-01-01T10:07:00Z",
       {"2026-01-01T10:15:00Z", "2026-01-01T10:30:00Z", "2026-01-01T10:45:00Z", "2026-01-01T11:00:00Z"}},
      {"TZ=UTC 10-20/5 * * * *",
       "2026-01-01T10:00:00Z",
       {"2026-01-01T10:10:00Z", "2026-01-01T10:15:00Z", "2026-01-01T10:20:00Z", "2026-01-01T11:10:00Z"}},
      // A single number with a step runs up to the field's maximum.
      {"TZ=UTC 50/5 * * * *",
       "2026-01-01T10:00:00Z",
       {"2026-01-01T10:50:00Z", "2026-01-01T10:55:00Z", "2026-01-01T11:50:00Z"}},
      {"TZ=UTC 0 9-17/4 * * *",
       "2026-01-01T00:00:00Z",
       {"2026-01-01T09:00:00Z", "2026-01-01T13:00:00Z", "2026-01-01T17:00:00Z", "2026-01-02T09:00:00Z"}},
      {"TZ=UTC 0 0 1,15 * *",
       "2026-01-01T00:00:00Z",
       {"2026-01-15T00:00:00Z", "2026-02-01T00:00:00Z", "2026-02-15T00:00:00Z"}},
      {"TZ=UTC ? ? ? ? ?", "2026-01-01T10:00:30Z", {"2026-01-01T10:01:00Z", "2026-01-01T10:02:00Z"}},
      {"TZ=UTC 0 0 1 jan-mar/2 *", "2026-01-01T00:00:00Z", {"2026-03-01T00:00:00Z", "2027-01-01T00:00:00Z"}},
      {"TZ=UTC 0 0 1 JAN/5 *",
       "2026-01-01T00:00:00Z",
       {"2026-06-01T00:00:00Z", "2026-11-01T00:00:00Z", "2027-01-01T00:00:00Z"}},
      // 2026-01-02 is a Friday.
      {"TZ=UTC 0 0 * * MON-fri", "2026-01-02T12:00:00Z", {"2026-01-05T00:00:00Z", "2026-01-06T00:00:00Z"}},
      {"TZ=UTC 0 0 * * sat,Sun",
       "2026-01-01T00:00:00Z",
       {"2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", "2026-01-10T00:00:00Z"}},
      // Weekdays at 03:00; 2026-04-03 is a Friday.
      {"TZ=UTC 0 3 * * 1-5", "2026-04-03T04:00:00Z", {"2026-04-06T03:00:00Z", "2026-04-07T03:00:00Z"}},
      {"TZ=UTC 0 0 29 2 *", "2026-01-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      // 2100 has no 29 February: eight years to the next one.
      {"TZ=UTC 0 0 29 2 *", "2097-03-01T00:00:00Z", {"2104-02-29T00:00:00Z"}},
      {"TZ=UTC 0 0 31 * *",
       "2026-04-01T00:00:00Z",
       {"2026-05-31T00:00:00Z", "2026-07-31T00:00:00Z", "2026-08-31T00:00:00Z"}},
      {"TZ=UTC 59 23 31 12 *", "2026-12-31T23:59:00Z", {"2027-12-31T23:59:00Z"}},
      // Any white space separates fields; empty list items are ignored.
      {"TZ=UTC 0\t3  *\v* \n*", "2026-01-01T00:00:00Z", {"2026-01-01T03:00:00Z", "2026-01-02T03:00:00Z"}},
      {"TZ=UTC 0\xC2\xA0" "3\xE2\x80\x83* * *", "2026-01-01T00:00:00Z", {"2026-01-01T03:00:00Z"}},
      {"TZ=UTC 1,,2 0 * * *",
       "2026-01-01T00:00:00Z",
       {"2026-01-01T00:01:00Z", "2026-01-01T00:02:00Z", "2026-01-02T00:01:00Z"}},
      {"TZ=UTC +5 * * * *", "2026-01-01T10:00:00Z", {"2026-01-01T10:05:00Z"}},
      // An empty zone name is UTC.
      {"TZ= 0 9 * * *", "2026-01-01T00:00:00Z", {"2026-01-01T09:00:00Z"}},
      {"TZ=Asia/Tokyo 0 9 * * *", "2026-01-01T00:00:00Z", {"2026-01-02T09:00:00+09:00"}},
      {"CRON_TZ=America/New_York 0 9 * * *", "2026-01-01T00:00:00Z", {"2026-01-01T09:00:00-05:00"}},
      {"TZ=UTC\t0 9 * * *", "2026-01-01T00:00:00Z", {"2026-01-01T09:00:00Z"}},
  };
  // The zone-prefixed cases share this loop with the plain ones, so a prefix must not change how
  // the five fields after it are read.
  for (const auto& c : cases) expectRuns(c);
}

// Both day fields restricted: either may match. One of them "*" or "?" (also
// "*/1"): both must match. A stepped "*/3" restricts.
TEST(ScheduleNext, DayFieldsCombine) {
  const NextCase cases[] = {
      // Midnight on every 13th and every Friday; 2026-04-03 is a Friday, the 13th a Monday.
      {"TZ=UTC 0 0 13 * 5",
       "2026-04-01T00:00:00Z",
       {"2026-04-03T00:00:00Z", "2026-04-10T00:00:00Z", "2026-04-13T00:00:00Z", "2026-04-17T00:00:00Z"}},
      {"TZ=UTC 0 0 13 * *", "2026-04-01T00:00:00Z", {"2026-04-13T00:00:00Z", "2026-05-13T00:00:00Z"}},
      {"TZ=UTC 0 0 13 * ?", "2026-04-01T00:00:00Z", {"2026-04-13T00:00:00Z", "2026-05-13T00:00:00Z"}},
      {"TZ=UTC 0 0 13 * */1", "2026-04-01T00:00:00Z", {"2026-04-13T00:00:00Z", "2026-05-13T00:00:00Z"}},
      {"TZ=UTC 0 0 * * 5",
       "2026-04-01T00:00:00Z",
       {"2026-04-03T00:00:00Z", "2026-04-10T00:00:00Z", "2026-04-17T00:00:00Z"}},
      {"TZ=UTC 0 0 ? * 5", "2026-04-11T00:00:00Z", {"2026-04-17T00:00:00Z"}},
      // Sundays, Wednesdays and Saturdays, or the 1st; 2026-04-25 is a Saturday.
      {"TZ=UTC 0 0 1 * */3",
       "2026-04-25T00:00:00Z",
       {"2026-04-26T00:00:00Z", "2026-04-29T00:00:00Z", "2026-05-01T00:00:00Z", "2026-05-02T00:00:00Z"}},
      // A 13th that is also a Friday runs once.
      {"TZ=UTC 0 0 13 * 5", "2026-02-12T00:00:00Z", {"2026-02-13T00:00:00Z", "2026-02-20T00:00:00Z"}},
  };
  for (const auto& c : cases) expectRuns(c);
}

// Each local time runs at most once. Skipped local times run as far after the
// change as they lie after its start; repeated ones at the first occurrence.
TEST(ScheduleNext, ZoneChanges) {
  const NextCase cases[] = {
      // Europe/Berlin, 2026-03-29 02:00 CET -> 03:00 CEST.
      {"TZ=Europe/Berlin 30 2 * * *",
       "2026-03-28T12:00:00+01:00",
       {"2026-03-29T03:30:00+02:00", "2026-03-30T02:30:00+02:00"}},
      {"TZ=Europe/Berlin 0 2 * * *",
       "2026-03-28T12:00:00+01:00",
       {"2026-03-29T03:00:00+02:00", "2026-03-30T02:00:00+02:00"}},
      {"CRON_TZ=Europe/Berlin */30 * * * *",
       "2026-03-29T01:00:00+01:00",
       {"2026-03-29T01:30:00+01:00", "2026-03-29T03:00:00+02:00", "2026-03-29T03:30:00+02:00"}},
      {"TZ=Europe/Berlin @daily",
       "2026-03-28T12:00:00+01:00",
       {"2026-03-29T00:00:00+01:00", "2026-03-30T00:00:00+02:00"}},
      // Europe/Berlin, 2026-10-25 03:00 CEST -> 02:00 CET.
      {"TZ=Europe/Berlin 30 2 * * *",
       "2026-10-24T12:00:00+02:00",
       {"2026-10-25T02:30:00+02:00", "2026-10-26T02:30:00+01:00"}},
      {"TZ=Europe/Berlin 0 3 * * *",
       "2026-10-24T12:00:00+02:00",
       {"2026-10-25T03:00:00+01:00", "2026-10-26T03:00:00+01:00"}},
      {"TZ=Europe/Berlin */30 * * * *",
       "2026-10-25T02:00:00+02:00",
       {"2026-10-25T02:30:00+02:00", "2026-10-25T03:00:00+01:00", "2026-10-25T03:30:00+01:00"}},
      {"TZ=Europe/Berlin @hourly",
       "2026-10-25T01:30:00+02:00",
       {"2026-10-25T02:00:00+02:00", "2026-10-25T03:00:00+01:00"}},
      // Starting inside the repeated hour's second pass.
      {"TZ=Europe/Berlin */30 * * * *",
       "2026-10-25T02:10:00+01:00",
       {"2026-10-25T02:30:00+01:00", "2026-10-25T03:00:00+01:00"}},
      {"CRON_TZ=America/New_York 30 2 * * *",
       "2026-03-07T12:00:00-05:00",
       {"2026-03-08T03:30:00-04:00", "2026-03-09T02:30:00-04:00"}},
      // Australia/Lord_Howe moves its clocks by half an hour.
      {"TZ=Australia/Lord_Howe 15 2 * * *", "2026-10-03T12:00:00+10:30", {"2026-10-04T02:45:00+11:00"}},
      {"TZ=Australia/Lord_Howe 45 1 * * *",
       "2026-04-04T12:00:00+11:00",
       {"2026-04-05T01:45:00+11:00", "2026-04-06T01:45:00+10:30"}},
  };
  // The expected times carry their offsets, which is what tells the two passes of a repeated hour
  // apart: 02:30+02:00 and 02:30+01:00 are an hour from each other.
  for (const auto& c : cases) expectRuns(c);
}

// Such expressions are valid field by field, so parsing accepts them. The search for a next run
// must therefore come to an end by itself and return an empty result instead of looping over the
// years.
TEST(ScheduleNext, ImpossibleDatesNeverRun) {
  // February has no 30th, and April, June, September and November have no 31st.
  for (const char* expression : {"TZ=UTC 0 0 30 2 *", "TZ=UTC 0 0 31 4,6,9,11 *"}) {
    auto schedule = parseSchedule(expression);
    ASSERT_TRUE(schedule) << expression;
    EXPECT_FALSE((*schedule)->next(secondsAt("2026-01-01T00:00:00Z"))) << expression;
  }
}

// The start is 10:00:00.75. If the fraction were kept, the interval schedule would answer
// 10:01:30.75; it must answer the full second 10:01:30.
TEST(ScheduleNext, FractionsOfTheStartTimeAreCutOff) {
  auto every = parseSchedule("@every 90s");
  ASSERT_TRUE(every);
  // Built on the system clock's own time point, which is finer than the whole seconds the other
  // tests pass in.
  const auto start = std::chrono::system_clock::time_point(secondsAt("2026-01-01T10:00:00Z")) +
                     std::chrono::milliseconds(750);
  EXPECT_EQ(secondsText(*(*every)->next(start)), "2026-01-01T10:01:30Z");

  auto minutely = parseSchedule("TZ=UTC * * * * *");
  ASSERT_TRUE(minutely);
  // For a field schedule the next full minute after the start is the same with or without the
  // fraction.
  EXPECT_EQ(secondsText(*(*minutely)->next(start)), "2026-01-01T10:01:00Z");
}

// Both spellings, no prefix and TZ=Local, must take the zone in force when they are parsed. The
// schedules are moved out of the inner block so that they outlive the scoped environment variable,
// and next() is asked only after that block has ended.
TEST(ScheduleNext, WithoutZonePrefixUsesTheLocalZoneAtParseTime) {
  std::unique_ptr<Schedule> local;
  std::unique_ptr<Schedule> named;
  {
    testing::ScopedEnv tz("TZ", "Asia/Kolkata");
    auto parsed = parseSchedule("0 9 * * *");
    ASSERT_TRUE(parsed);
    local = std::move(*parsed);
    auto parsedLocal = parseSchedule("TZ=Local 0 9 * * *");
    ASSERT_TRUE(parsedLocal);
    named = std::move(*parsedLocal);
  }
  for (const Schedule* s : {local.get(), named.get()}) {
    // The start is 05:30 in Kolkata, so 09:00 on the same day is still ahead; in UTC it is 03:30.
    EXPECT_EQ(secondsText(*s->next(secondsAt("2026-01-01T00:00:00Z"))), secondsText(secondsAt("2026-01-01T09:00:00+05:30")));
  }
}

}  // namespace
}  // namespace halvora::cron
