/*
 * Converts times and durations to text and back. The time formatters turn seconds since 1970 into
 * calendar fields, adding the offset beforehand where wall-clock time is wanted; the RFC 3339
 * parser subtracts the offset to get back to UTC seconds. Both directions count years from March
 * in blocks of 400, so the two calendar functions must keep the same constants. Durations are
 * worked out as unsigned magnitudes with the sign kept apart.
 */
#include "core/timefmt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/text.h"

namespace halvora {
namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian calendar from days since 1970-01-01.
Civil civilFromSeconds(int64_t secs) {
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 gives day 0 and
  // remainder -1, corrected to day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Day 0 becomes 0000-03-01. With years starting in March the leap day comes last and shifts no
  // other month.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365. The last term covers the final day of the 400
  // years: day 146096 gives 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; March to July and August to December each span 153 days. Day 306
  // gives month 10, which is January, and day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

// Inverse of civilFromSeconds for whole days. For 1970-01-01 the year drops to 1969, giving era 4,
// year 369 and day 306; that adds up to 719468, and the final subtraction leaves 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string fraction(int32_t nanos) {
  // Without this return the loop below would strip every zero and leave a lone point.
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09d}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string zoneSuffix(int32_t offset) {
  if (offset == 0) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = std::abs(offset) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 60, a % 60);
}

std::string dateTime(const Civil& c, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep, c.hour,
                     c.minute, c.second);
}

}  // namespace

void appendRfc3339(std::string& out, const TimePoint& t) {
  Civil c = civilFromSeconds(t.seconds + t.offset);
  const int32_t zone = std::abs(t.offset) / 60;
  // The code below writes exactly four year digits and two zone-hour digits; whatever needs more
  // goes through the general formatter.
  if (c.year < 0 || c.year > 9999 || zone / 60 > 99) {
    out += dateTime(c, 'T') + fraction(t.nanos) + zoneSuffix(t.offset);
    return;
  }
  // The common case, written without formatting machinery: updates carry a
  // time per package.
  char buf[40];
  // The longest text is 19 bytes of date and time, 10 of fraction and 6 of zone, 35 in all, which
  // fits buf.
  char* p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  const auto year = static_cast<unsigned>(c.year);
  two(year / 100);
  two(year % 100);
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (t.nanos != 0) {
    *p++ = '.';
    auto n = static_cast<uint32_t>(t.nanos);
    char digits[9];
    // Filled from the last digit so that leading zeros survive: 5000000 becomes 005000000, then
    // 005 after trimming. The trimming loop stops only at a nonzero digit, so nanos must lie
    // between 1 and 999999999.
    for (int i = 8; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    p = std::copy(digits, digits + len, p);
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.offset < 0 ? '-' : '+';
    two(static_cast<unsigned>(zone / 60));
    *p++ = ':';
    two(static_cast<unsigned>(zone % 60));
  }
  out.append(buf, p);
}

std::string formatRfc3339(const TimePoint& t) {
  std::string out;
  appendRfc3339(out, t);
  return out;
}

std::string formatRfc3339Seconds(const TimePoint& t) {
  Civil c = civilFromSeconds(t.seconds + t.offset);
  return dateTime(c, 'T') + zoneSuffix(t.offset);
}

// seconds already counts in UTC, so the offset is left out.
std::string formatUtcSeconds(const TimePoint& t) {
  return dateTime(civilFromSeconds(t.seconds), 'T') + "Z";
}

std::string formatLogStamp(const TimePoint& t) {
  TimePoint l = t.local();
  Civil c = civilFromSeconds(l.seconds + l.offset);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string formatTimeDefault(const TimePoint& t) {
  Civil c = civilFromSeconds(t.seconds + t.offset);
  int32_t a = std::abs(t.offset) / 60;
  std::string off = fmt::format("{}{:02d}{:02d}", t.offset < 0 ? '-' : '+', a / 60, a % 60);
  std::string name = t.offset == 0 ? "UTC" : off;
  return dateTime(c, ' ') + fraction(t.nanos) + " " + off + " " + name;
}

Result<TimePoint> parseRfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + goQuote(s) + " as RFC 3339: invalid format"); };
  auto digits = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The length test comes before the single-character tests because they index s directly. Twenty
  // bytes is the shortest form: 19 for date and time plus Z.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int64_t f = 0;
    digits(start, n, f);
    // Scales the digits to nanoseconds: .5 is read as 5 and multiplied by ten eight times to
    // 500000000.
    for (size_t i = n; i < 9; ++i) f *= 10;
    nanos = static_cast<int32_t>(f);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return bad();
    }
    // The sign applies to hours and minutes together, so -00:30 becomes -1800.
    offset = static_cast<int32_t>((oh * 60 + om) * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The text holds wall-clock time, so the offset is subtracted: 08:30:22+01:00 is stored as
  // 07:30:22 UTC, with 3600 kept as the offset.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                 mi * 60 + se - offset;
  return TimePoint{secs, nanos, offset};
}

namespace {

// Writes v / 10^prec as a fraction with trailing zeros (and the point) dropped.
std::string fracText(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Once a nonzero digit has been seen, the zeros to its left are kept. With prec 3, 1050 gives
    // .05 and leaves 1 in v for the caller.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude has no signed form.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fracText(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // fracText leaves whole seconds in u. For 90.5 seconds the text grows leftwards from 30.5s to
    // 1m30.5s.
    std::string frac = fracText(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail("time: invalid duration " + goQuote(orig)); };
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // One above the largest int64_t, so that the most negative duration can be read; the check at
  // the end refuses it for positive ones.
  constexpr uint64_t kMax = 1ULL << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > (kMax - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what f can hold are skipped, not refused; they only cost precision.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit must stand on at least one side of the point: 1.s and .5s pass, .s does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return fail("time: missing unit in duration " + goQuote(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000;
    else if (u == "m") unit = 60'000'000'000ULL;
    else if (u == "h") unit = 3'600'000'000'000ULL;
    else return fail("time: unknown unit " + goQuote(u) + " in duration " + goQuote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, v is already one hour, and 5 * (3600000000000 / 10) adds 1800000000000 ns. The
      // cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Two's complement negation in unsigned arithmetic, so 2^63 becomes the smallest int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace halvora
