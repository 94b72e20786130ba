// Rejected schedule expressions and their exact texts.
#include <gtest/gtest.h>

#include "agent/cron/schedule.h"
#include "agent/cron/white_space.h"

namespace halvora::cron {
namespace {

// The message shows which check comes first. The zone prefix is taken off before fields are
// counted, so a Berlin expression with four fields reports only those four. A leading blank keeps
// @daily from being read as a descriptor, and it is then counted as a single field.
TEST(ScheduleParse, RejectsWithExactTexts) {
  const struct {
    const char* expression;
    const char* error;
  } cases[] = {
      {"", "empty spec string"},
      {"0 3 * *", "expected exactly 5 fields, found 4: [0 3 * *]"},
      {"0 0 3 * * *", "expected exactly 5 fields, found 6: [0 0 3 * * *]"},
      {"TZ=Europe/Berlin 0 3 * *", "expected exactly 5 fields, found 4: [0 3 * *]"},
      {"   ", "expected exactly 5 fields, found 0: []"},
      {"TZ=UTC", "expected exactly 5 fields, found 0: []"},
      {" @daily", "expected exactly 5 fields, found 1: [@daily]"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@Daily", "unrecognized descriptor: @Daily"},
      {"@every", "unrecognized descriptor: @every"},
      {"@daily ", "unrecognized descriptor: @daily "},
      {"@every 5x", "failed to parse duration @every 5x: time: unknown unit \"x\" in duration \"5x\""},
      {"@every 10", "failed to parse duration @every 10: time: missing unit in duration \"10\""},
      {"@every ", "failed to parse duration @every : time: invalid duration \"\""},
      {"TZ=UTC @every x", "failed to parse duration @every x: time: invalid duration \"x\""},
      {"TZ=Mars/Olympus 0 0 * * *", "provided bad location Mars/Olympus: unknown time zone Mars/Olympus"},
      {"CRON_TZ=Europe 0 0 * * *", "provided bad location Europe: unknown time zone Europe"},
      {"TZ=../../etc/passwd 0 0 * * *", "provided bad location ../../etc/passwd: time: invalid location name"},
      {"TZ=/etc/localtime 0 0 * * *", "provided bad location /etc/localtime: time: invalid location name"},
      {"x 0 * * *", "failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 0 * * 1-x", "failed to parse int from x: parsing \"x\": invalid syntax"},
      {"0 0 * * monday", "failed to parse int from monday: parsing \"monday\": invalid syntax"},
      {"0 0 * 1/feb *", "failed to parse int from feb: parsing \"feb\": invalid syntax"},
      {"-5 * * * *", "failed to parse int from : parsing \"\": invalid syntax"},
      {"5/ * * * *", "failed to parse int from : parsing \"\": invalid syntax"},
      {"*-5 * * * *", "failed to parse int from *: parsing \"*\": invalid syntax"},
      {", * * * *", "failed to parse int from ,: parsing \",\": invalid syntax"},
      {"99999999999999999999 * * * *",
       "failed to parse int from 99999999999999999999: parsing \"99999999999999999999\": value out of range"},
      {"*/-2 * * * *", "negative number (-2) not allowed: -2"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "too many slashes: */2/3"},
      {"1-5/2/3 * * * *", "too many slashes: 1-5/2/3"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 0-3 *", "beginning of range (0) below minimum (1): 0-3"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"0 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 32 * *", "end of range (32) above maximum (31): 32"},
      {"0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"0 0 * * 1,8", "end of range (8) above maximum (6): 8"},
      {"0 0 * * 5-9/2", "end of range (9) above maximum (6): 5-9/2"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"0 0 * dec-jan *", "beginning of range (12) beyond end of range (1): dec-jan"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"5/0 * * * *", "step of range should be a positive number: 5/0"},
      {"1-9/-0 * * * *", "step of range should be a positive number: 1-9/-0"},
  };
  for (const auto& c : cases) {
    auto r = parseSchedule(c.expression);
    // The error may be read only from a failed result, so an expression that is wrongly accepted
    // ends the test here.
    ASSERT_FALSE(r) << "accepted: \"" << c.expression << "\"";
    EXPECT_EQ(r.error().message(), c.error) << "expression: \"" << c.expression << "\"";
  }
}

// Covers the edges of what is allowed: the full range of each field, a step as large as its range,
// month and weekday names in mixed case, and an interval far below a second written with the micro
// sign.
TEST(ScheduleParse, AcceptsEveryForm) {
  for (const char* expression : {"@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly",
                           "@every 1h30m", "@every 1\xC2\xB5s", "TZ=Europe/Berlin @daily",
                           "CRON_TZ=UTC 0 0 * * *", "* * * * *", "? ? ? ? ?", "0-59/59 0-23 1-31 1-12 0-6",
                           "0 0 1 JAN-Dec sun-SAT", "59 23 31 12 6"}) {
    auto r = parseSchedule(expression);
    // Reads the error only if there is one, so that building the failure text cannot touch a
    // successful result.
    EXPECT_TRUE(r) << expression << ": " << (r ? "" : r.error().message());
  }
}

// The bytes are UTF-8: C2 A0 is the no-break space and E3 80 80 the ideographic space. Trimming
// works on whole sequences, so a stray A0 byte stays in the text.
TEST(WhiteSpace, KnowsUnicodeSpacesAndIgnoresBrokenBytes) {
  EXPECT_EQ(trimUnicodeSpace("\xC2\xA0 \t@daily\xE3\x80\x80\n"), "@daily");
  EXPECT_EQ(trimUnicodeSpace(" \t "), "");
  // A lone continuation byte or a cut-off sequence is not white space.
  EXPECT_EQ(trimUnicodeSpace(" \xA0x\xC2"), "\xA0x\xC2");
  // The separators are U+0085, U+2028 with U+2029, and blanks followed by U+200A; several in a row
  // count as one. The literals are split because b, c and d are hex digits and would be read into
  // the escape before them.
  const auto fields = splitFields("a\xC2\x85" "b\xE2\x80\xA8\xE2\x80\xA9" "c  \xE2\x80\x8A" "d\xE2\x80\x8B");
  // Fatal, because the checks below index four entries.
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], "a");
  EXPECT_EQ(fields[1], "b");
  EXPECT_EQ(fields[2], "c");
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(fields[3], "d\xE2\x80\x8B");
}

}  // namespace
}  // namespace halvora::cron
