// parseSchedule: the zone prefix, descriptors and the five-field form.
#include <fmt/format.h>

#include <array>
#include <cctz/time_zone.h>
#include <charconv>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/cron/field_schedule.h"
#include "agent/cron/schedule.h"
#include "agent/cron/white_space.h"
#include "core/strings.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace halvora::cron {

namespace {

// An entry of a name table. The text must be lower case, because equalsIgnoringCase folds only its
// first argument.
struct Name {
  std::string_view text;
  int value;
};

constexpr std::array<Name, 12> kMonthNames{{{"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},
                                            {"may", 5}, {"jun", 6}, {"jul", 7}, {"aug", 8},
                                            {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}}};
constexpr std::array<Name, 7> kDayNames{
    {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3}, {"thu", 4}, {"fri", 5}, {"sat", 6}}};

// The inclusive limits of one field and the names it accepts; an empty span means numbers only. No
// maximum may exceed 63, since parseItem turns each value into a bit of a 64-bit word.
struct Bounds {
  int64_t min;
  int64_t max;
  std::span<const Name> names;
};

constexpr Bounds kMinute{0, 59, {}};
constexpr Bounds kHour{0, 23, {}};
constexpr Bounds kDayOfMonth{1, 31, {}};
constexpr Bounds kMonth{1, 12, kMonthNames};
constexpr Bounds kDayOfWeek{0, 6, kDayNames};

// Folds ASCII letters of `a` only, so `b` must be lower case already.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

unexpected<Error> notANumber(std::string_view text, std::string_view why) {
  return fail(fmt::format("failed to parse int from {}: parsing {}: {}", text, goQuote(text), why));
}

// A decimal integer with an optional sign, which must not be negative.
Result<int64_t> parseNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text. "-5" as a field item ends here too: parseItem
  // splits it at the hyphen, so its range start is "".
  if (digits.empty()) return notANumber(text, "invalid syntax");
  uint64_t magnitude = 0;
  // Parsing as unsigned leaves a second sign unread, so "+-5" fails the end check below. On
  // overflow from_chars still moves past all the digits, so that check can come first and
  // "99999999999999999999x" is a syntax error, not a range error.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size()) return notANumber(text, "invalid syntax");
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return notANumber(text, "value out of range");
  }
  // "-0" passes and yields 0; other negative values are refused here, so callers never see a
  // result below zero.
  if (negative && magnitude != 0) {
    // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is written out directly.
    const int64_t value = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return fail(fmt::format("negative number ({}) not allowed: {}", value, text));
  }
  return static_cast<int64_t>(magnitude);
}

// Tries the field's names before reading a number. "MON" gives 1 for the day of week, but for the
// hour, which has no names, it reaches parseNumber and is a syntax error.
Result<int64_t> parseValue(std::string_view text, const Bounds& bounds) {
  for (const Name& name : bounds.names) {
    if (equalsIgnoringCase(text, name.text)) return name.value;
  }
  return parseNumber(text);
}

bool isWildcard(std::string_view text) { return text == "*" || text == "?"; }

// One item of a field: "*", "?", "n", "a-b", each with an optional "/step".
Result<FieldSet> parseItem(std::string_view item, const Bounds& bounds) {
  const auto rangeAndStep = split(item, '/');
  const auto lowAndHigh = split(rangeAndStep[0], '-');
  // Only a wildcard standing alone counts. "*-5" has two pieces, so its "*" is read as a value and
  // rejected.
  const bool wildcard = lowAndHigh.size() == 1 && isWildcard(lowAndHigh[0]);

  int64_t start = bounds.min;
  int64_t end = bounds.max;
  if (!wildcard) {
    auto low = parseValue(lowAndHigh[0], bounds);
    if (!low) return fail(low.error());
    // A single number is a range of one value; a second range end or a step may still move `end`.
    start = end = *low;
    if (lowAndHigh.size() > 2) return fail(fmt::format("too many hyphens: {}", item));
    if (lowAndHigh.size() == 2) {
      auto high = parseValue(lowAndHigh[1], bounds);
      if (!high) return fail(high.error());
      end = *high;
    }
  }

  int64_t step = 1;
  if (rangeAndStep.size() > 2) return fail(fmt::format("too many slashes: {}", item));
  if (rangeAndStep.size() == 2) {
    // Uses parseNumber rather than parseValue, so a name cannot serve as a step.
    auto parsed = parseNumber(rangeAndStep[1]);
    if (!parsed) return fail(parsed.error());
    step = *parsed;
    // "a/step" runs from a to the field's maximum.
    if (lowAndHigh.size() == 1) end = bounds.max;
  }

  // After these three checks start and end lie within the bounds, which keeps the shift below
  // valid. A lone 70 in the minute field is reported as an end above the maximum, while "70/5" has
  // its end set to 59 and is reported as a beginning beyond the end.
  if (start < bounds.min) {
    return fail(fmt::format("beginning of range ({}) below minimum ({}): {}", start, bounds.min, item));
  }
  if (end > bounds.max) {
    return fail(fmt::format("end of range ({}) above maximum ({}): {}", end, bounds.max, item));
  }
  if (start > end) {
    return fail(fmt::format("beginning of range ({}) beyond end of range ({}): {}", start, end, item));
  }
  // A zero step would keep the loop below from ever advancing.
  if (step == 0) return fail(fmt::format("step of range should be a positive number: {}", item));

  FieldSet set;
  // For minutes, "10/20" has start 10, end 59 and step 20, and sets bits 10, 30 and 50.
  for (int64_t v = start; v <= end; v += step) set.bits |= uint64_t{1} << v;
  // A range that covers the whole field still counts as restricted. So "0 0 1-31 * 1" runs daily,
  // not just on Mondays: both day fields are restricted, and one match is enough.
  set.unrestricted = wildcard && step == 1;
  return set;
}

// Joins the items by OR, so overlapping or repeated values do no harm. One unrestricted item makes
// the whole field unrestricted, and the first bad item ends the parse.
Result<FieldSet> parseField(std::string_view field, const Bounds& bounds) {
  FieldSet set;
  bool anyItem = false;
  for (std::string_view item : split(field, ',')) {
    if (item.empty()) continue;
    anyItem = true;
    auto parsed = parseItem(item, bounds);
    if (!parsed) return parsed;
    set.bits |= parsed->bits;
    set.unrestricted = set.unrestricted || parsed->unrestricted;
  }
  // A field of commas alone would match nothing and never fire.
  if (!anyItem) return notANumber(field, "invalid syntax");
  return set;
}

Result<CronFields> parseFields(const std::vector<std::string_view>& fields) {
  if (fields.size() != 5) {
    return fail(fmt::format("expected exactly 5 fields, found {}: [{}]", fields.size(),
                            fmt::join(fields, " ")));
  }
  CronFields out;
  // The order here is the order of the fields in the expression; fields[i] is stored in slot i
  // with that slot's bounds. The count check above keeps the index in range.
  const std::array<std::pair<FieldSet*, const Bounds*>, 5> slots{{{&out.minute, &kMinute},
                                                                  {&out.hour, &kHour},
                                                                  {&out.dayOfMonth, &kDayOfMonth},
                                                                  {&out.month, &kMonth},
                                                                  {&out.dayOfWeek, &kDayOfWeek}}};
  for (size_t i = 0; i < slots.size(); ++i) {
    auto parsed = parseField(fields[i], *slots[i].second);
    if (!parsed) return fail(parsed.error());
    *slots[i].first = *parsed;
  }
  return out;
}

Result<cctz::time_zone> loadZone(std::string_view name) {
  // An empty name means UTC, as in "TZ= 0 * * * *". Handling it first also makes reading name[0]
  // below valid.
  if (name.empty() || name == "UTC") return cctz::utc_time_zone();
  if (name == "Local") return cctz::local_time_zone();
  // Zone names are looked up below the zone database; keep them there.
  if (name.find("..") != std::string_view::npos || name[0] == '/' || name[0] == '\\') {
    return fail(fmt::format("provided bad location {}: time: invalid location name", name));
  }
  cctz::time_zone zone;
  if (!cctz::load_time_zone(std::string(name), &zone)) {
    return fail(fmt::format("provided bad location {}: unknown time zone {}", name, name));
  }
  return zone;
}

Result<std::unique_ptr<Schedule>> fieldSchedule(std::string_view text, const cctz::time_zone& zone) {
  auto fields = parseFields(splitFields(text));
  if (!fields) return fail(fields.error());
  return std::make_unique<FieldSchedule>(*fields, zone);
}

// Names match exactly, case included, so "@Daily" is rejected. The zone matters only for the
// aliases; an interval has no use for it.
Result<std::unique_ptr<Schedule>> parseDescriptor(std::string_view descriptor, const cctz::time_zone& zone) {
  struct Alias {
    std::string_view name;
    std::string_view fields;
  };
  // Each alias is parsed like a written expression, so "@daily" means midnight in the given zone.
  // "@weekly" runs on Sundays only, because its day of month is unrestricted and both day fields
  // must then match.
  static constexpr std::array<Alias, 7> kAliases{{{"@yearly", "0 0 1 1 *"},
                                                  {"@annually", "0 0 1 1 *"},
                                                  {"@monthly", "0 0 1 * *"},
                                                  {"@weekly", "0 0 * * 0"},
                                                  {"@daily", "0 0 * * *"},
                                                  {"@midnight", "0 0 * * *"},
                                                  {"@hourly", "0 * * * *"}}};
  for (const Alias& alias : kAliases) {
    if (descriptor == alias.name) return fieldSchedule(alias.fields, zone);
  }

  constexpr std::string_view kEvery = "@every ";
  if (!descriptor.starts_with(kEvery)) return fail(fmt::format("unrecognized descriptor: {}", descriptor));
  auto duration = parseDuration(descriptor.substr(kEvery.size()));
  if (!duration) {
    return fail(fmt::format("failed to parse duration {}: {}", descriptor, duration.error().message()));
  }
  // "1.9s" becomes one second, and "0.5s" floors to zero and is raised to one. The minimum must
  // hold because IntervalSchedule::nextAfterRun divides by the interval.
  auto interval = std::chrono::floor<std::chrono::seconds>(*duration);
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  return std::make_unique<IntervalSchedule>(interval);
}

}  // namespace

// Takes off a zone prefix if there is one, then lets a leading '@' choose between the descriptor
// and the five-field form. Later changes of the local zone setting are not looked up again here:
// the zone is handed to the schedule when it is built.
Result<std::unique_ptr<Schedule>> parseSchedule(std::string_view expression) {
  if (expression.empty()) return fail("empty spec string");

  std::string_view rest = expression;
  cctz::time_zone zone = cctz::local_time_zone();
  if (rest.starts_with("TZ=") || rest.starts_with("CRON_TZ=")) {
    const size_t nameStart = rest.find('=') + 1;
    size_t nameEnd = nameStart;
    while (nameEnd < rest.size() && whiteSpaceAt(rest, nameEnd) == 0) ++nameEnd;
    auto loaded = loadZone(rest.substr(nameStart, nameEnd - nameStart));
    if (!loaded) return fail(loaded.error());
    zone = *loaded;
    // Trimming lets "TZ=UTC   @daily" reach the '@' test below. Text without a prefix is not
    // trimmed, so " @daily" is taken for fields and fails the field count.
    rest = trimUnicodeSpace(rest.substr(nameEnd));
  }

  if (rest.starts_with('@')) return parseDescriptor(rest, zone);
  return fieldSchedule(rest, zone);
}

}  // namespace halvora::cron
