/*
 * Pins the text forms of durations, RFC 3339 times and dynamic values, which follow Go's
 * conventions. Durations and times are checked both as written and as parsed, and times also in a
 * round trip down to the nanosecond. The expected strings are exact, so a change in trimming,
 * padding or unit choice shows up here.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/timefmt.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, MatchesTheShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"},
      {750ms, "750ms"},      {1500ms, "1.5s"},      {300s, "5m0s"},
      {90s, "1m30s"},        {37s, "37s"},          {3723500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},      {1234567891ns, "1.234567891s"}, {100h, "100h0m0s"},
  };
  // Hours are the largest unit, and smaller ones are kept once a larger one is written: 300s gives
  // 5m0s and 100h gives 100h0m0s. 3723500ms is 3600s + 120s + 3.5s, hence 1h2m3.5s.
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.text;
}

TEST(DurationText, ParsesTheGoSyntax) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds d;
  } cases[] = {
      {"10m", 10min}, {"1h30m", 90min}, {"1.5h", 90min}, {"500ms", 500ms}, {"60s", 60s},
      {"0", 0ns},     {"-3s", -3s},     {"1us", 1us},    {"1\xC2\xB5s", 1us}, {".5s", 500ms},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.d) << c.text;
  }
  EXPECT_EQ(parseDuration("").error().message(), "time: invalid duration \"\"");
  // Zero is the one number in these cases that parses without a unit.
  EXPECT_EQ(parseDuration("10").error().message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(parseDuration("3x").error().message(), "time: unknown unit \"x\" in duration \"3x\"");
  EXPECT_EQ(parseDuration(".s").error().message(), "time: invalid duration \".s\"");
}

TEST(TimeText, Rfc3339TrimsTheFraction) {
  // A default TimePoint is the start of year 1, not the Unix epoch.
  EXPECT_EQ(formatRfc3339(TimePoint{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(1700000000, 500000000)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(1700000000, 123456789, 3600)),
            "2023-11-14T23:13:20.123456789+01:00");
  // 10 nanoseconds is 000000010 as nine digits, and only the trailing zero is trimmed. The offset
  // of -19800 seconds is written as -05:30.
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(1700000000, 10, -5 * 3600 - 1800)),
            "2023-11-14T16:43:20.00000001-05:30");
  // Years outside four digits keep their full form.
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(253402300799)), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(253402300800, 5)), "10000-01-01T00:00:00.000000005Z");
  // The sign counts towards the four-character width of the year, so year -1 becomes -001.
  EXPECT_EQ(formatRfc3339(TimePoint::fromUnix(-62198755200)), "-001-01-01T00:00:00Z");
  std::string appended = "at ";
  appendRfc3339(appended, TimePoint::fromUnix(0, 0, -3600));
  EXPECT_EQ(appended, "at 1969-12-31T23:00:00-01:00");
  // Both short forms drop the 999 nanoseconds. This one keeps the offset and so shows the next
  // day, while the UTC form below converts back.
  EXPECT_EQ(formatRfc3339Seconds(TimePoint::fromUnix(1700000000, 999, 7200)), "2023-11-15T00:13:20+02:00");
  EXPECT_EQ(formatUtcSeconds(TimePoint::fromUnix(1700000000, 999, 7200)), "2023-11-14T22:13:20Z");
}

TEST(TimeText, Rfc3339RoundTripsNanoseconds) {
  // The last two cases are one nanosecond after second -1, where negative seconds meet a positive
  // fraction, and 2000-02-29 in UTC, which at -08:00 is still 28 February.
  for (auto t : {TimePoint{}, TimePoint::fromUnix(1700000000, 123456789, 3600),
                 TimePoint::fromUnix(-1, 1, 0), TimePoint::fromUnix(951782400, 0, -28800)}) {
    auto back = parseRfc3339(formatRfc3339(t));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
    // Equality of TimePoints looks at the instant and not at the offset, so the offset needs a
    // check of its own.
    EXPECT_EQ(back->offset, t.offset);
  }
  EXPECT_FALSE(parseRfc3339("2023-11-14 22:13:20Z"));
  EXPECT_FALSE(parseRfc3339("2023-11-14T22:13:20"));
}

TEST(ValueText, GoDefaultForms) {
  ValueMap m{{"b", Value(ValueList{Value("x"), Value("y")})}, {"a", Value(1)}, {"c", Value()}};
  // Map entries print in key order, whatever order the literal used.
  EXPECT_EQ(goText(Value(m)), "map[a:1 b:[x y] c:<nil>]");
  EXPECT_EQ(goText(Value(0.5)), "0.5");
  EXPECT_EQ(goText(Value(1e6)), "1e+06");
  EXPECT_EQ(goText(Value(123456.0)), "123456");
  EXPECT_EQ(goText(Value(1.5e-7)), "1.5e-07");
  EXPECT_EQ(goText(Value(-2.0)), "-2");
  // \xff is not valid UTF-8, so it is written as an escape like the control byte \x01.
  EXPECT_EQ(goQuote("a\"b\tc\n\x01\xff"), "\"a\\\"b\\tc\\n\\x01\\xff\"");
  EXPECT_EQ(bracketList({"os", "modules"}), "[os modules]");
}

}  // namespace
}  // namespace halvora
