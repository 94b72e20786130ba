/*
 * Decides from the text alone which type a plain scalar has and, for booleans and numbers, its
 * value. Exact words are tried first, then date forms, then signed integers, unsigned integers and
 * floats; text that none of them takes stays a string. The integer and float parsers set their
 * output only on success, so a failed attempt leaves the result untouched for the next one. The
 * predicates for old booleans and base-60 numbers stand apart and do not change what resolvePlain
 * returns.
 */
#include "core/yaml/resolve.h"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvora::yaml {
namespace {

// Parses the digits after an optional 0x/0o/0b prefix (a leading 0 alone
// means octal) into a magnitude; false on any stray character or overflow.
bool parseMagnitude(std::string_view body, uint64_t& out) {
  int base = 10;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) {
    base = 2;
    body.remove_prefix(2);
  } else if (body.size() >= 2 && body[0] == '0') {
    base = 8;
    body.remove_prefix(1);
  }
  // A bare prefix such as "0x" has no digits left. A single "0" has no prefix and stays decimal,
  // while "010" is octal and gives 8.
  if (body.empty()) return false;
  uint64_t v = 0;
  for (char c : body) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    if (digit >= base) return false;
    // Tests for overflow before multiplying, as the product itself would wrap. In base 10 with v =
    // 1844674407370955161, digit 5 passes and gives the largest uint64, but digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return false;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  out = v;
  return true;
}

// Integer parsing with base prefixes: optional sign, then the magnitude.
bool parseSignedBase0(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t m;
  if (!parseMagnitude(s, m)) return false;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (m > kMaxPos + 1) return false;
    // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
    out = m == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
  } else {
    if (m > kMaxPos) return false;
    out = static_cast<int64_t>(m);
  }
  return true;
}

bool parseUnsignedBase0(std::string_view s, uint64_t& out) {
  // A sign is refused, so "+9223372036854775808", too big for int64, is not unsigned either and
  // ends as a float.
  if (s.empty() || s[0] == '-' || s[0] == '+') return false;
  return parseMagnitude(s, out);
}

bool parseFloat(std::string_view s, double& out) {
  std::string tmp(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(tmp.c_str(), &end);
  // strtod stops at the first character it cannot use, so anything left over means failure. It
  // would also accept words such as "inf"; resolvePlain matches a pattern first to keep those out.
  if (end != tmp.c_str() + tmp.size()) return false;
  out = d;  // overflow gives ±inf, as a parse of a huge literal would
  return true;
}

// Digits, 1 to maxDigits of them, at s[pos]; advances pos.
bool num(std::string_view s, size_t& pos, int minDigits, int maxDigits, int& out) {
  int n = 0;
  out = 0;
  while (pos < s.size() && n < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= minDigits;
}

// The month must be 1 to 12, as it indexes the table; looksLikeTimestamp checks that before
// calling. 1900 gives 28 days for February, 2000 gives 29.
int daysIn(int year, int month) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return d[month - 1];
}

// Accepts YYYY-M-D, optionally followed by T/t/space and H:M:S[.frac], and
// (with T/t) a zone Z or ±hh:mm; the forms a date-like scalar takes.
bool looksLikeTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // Requires exactly four digits and a dash, which also guarantees that s[4] exists when it is
  // read after the year below.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  size_t pos = 0;
  int y, mo, d;
  if (!num(s, pos, 4, 4, y) || s[pos] != '-') return false;
  ++pos;
  if (!num(s, pos, 1, 2, mo) || pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  if (!num(s, pos, 1, 2, d)) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo)) return false;
  if (pos == s.size()) return true;
  char sep = s[pos];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++pos;
  int h, mi, se;
  if (!num(s, pos, 1, 2, h) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!num(s, pos, 1, 2, mi) || pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!num(s, pos, 1, 2, se)) return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int f;
    // At most nine digits are read, which fit in an int; a tenth is left in place and fails the
    // checks that follow.
    if (!num(s, pos, 1, 9, f)) return false;
  }
  // After a space no zone may follow; after T or t one must. So "2001-12-14 21:59:43" is a
  // timestamp, but "2001-12-14T21:59:43" falls through to the final false.
  if (sep == ' ') return pos == s.size();
  if (pos < s.size() && s[pos] == 'Z') return pos + 1 == s.size();
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    ++pos;
    int oh, om;
    if (!num(s, pos, 2, 2, oh) || pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    if (!num(s, pos, 2, 2, om)) return false;
    return pos == s.size();
  }
  return false;
}

}  // namespace

bool isOldBool(std::string_view s) {
  static const char* const kOld[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                                     "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  for (const char* o : kOld) {
    if (s == o) return true;
  }
  return false;
}

// Matches forms such as "1:30" or "190:20:30.15"; each group after a colon is at most 59, so
// "1:75" does not match.
bool isBase60Float(std::string_view s) {
  static const RE2 re(R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

Resolved resolvePlain(std::string_view in) {
  Resolved r;
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    r.kind = Resolved::Null;
    return r;
  }
  if (in == "true" || in == "True" || in == "TRUE") {
    r.kind = Resolved::Bool;
    r.b = true;
    return r;
  }
  if (in == "false" || in == "False" || in == "FALSE") {
    r.kind = Resolved::Bool;
    return r;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    r.kind = Resolved::Float;
    r.d = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (in == inf) {
      r.kind = Resolved::Float;
      r.d = std::numeric_limits<double>::infinity();
      return r;
    }
  }
  for (const char* inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (in == inf) {
      r.kind = Resolved::Float;
      r.d = -std::numeric_limits<double>::infinity();
      return r;
    }
  }
  const char c = in[0];
  if (c == '.') {
    // Not one of the special forms: maybe an ordinary float such as .5
    static const RE2 dotFloat(R"(^\.[0-9]+([eE][-+]?[0-9]+)?$)");
    if (RE2::FullMatch(re2::StringPiece(in.data(), in.size()), dotFloat) && parseFloat(in, r.d)) {
      r.kind = Resolved::Float;
    }
    return r;
  }
  // Numbers and dates start with a digit or a sign from here on, so other text, "yes" included, is
  // a string without further tests.
  if (!((c >= '0' && c <= '9') || c == '+' || c == '-')) return r;

  if (looksLikeTimestamp(in)) {
    r.kind = Resolved::Timestamp;
    return r;
  }
  // Underscores are dropped from a copy, so "1_000" reads as 1000 while the caller's text keeps
  // them.
  std::string plain;
  plain.reserve(in.size());
  for (char ch : in) {
    if (ch != '_') plain.push_back(ch);
  }
  if (parseSignedBase0(plain, r.i)) {
    r.kind = Resolved::Int;
    return r;
  }
  // Only reached when int64 failed, so Uint means a value from 2^63 up to 2^64 - 1.
  if (parseUnsignedBase0(plain, r.u)) {
    r.kind = Resolved::Uint;
    return r;
  }
  static const RE2 yamlFloat(R"(^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$)");
  // Also catches whole numbers too large for 64 bits: "18446744073709551616" becomes a float, with
  // a double's precision.
  if (RE2::FullMatch(plain, yamlFloat) && parseFloat(plain, r.d)) {
    r.kind = Resolved::Float;
    return r;
  }
  return r;
}

}  // namespace halvora::yaml
