// Default text forms of values in messages:
//   goText(v)        %v   map[a:1 b:[x y]], [a b], {1 x}, <nil>
//   goText(v, true)  %+v  records with field names: {Name:x Count:1}
//   goQuote(s)       %q   "a\tb"
//   formatFloat(d)   the default text of a double: 0.5, 1e+06, 1.5e-07
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace halvora {

std::string goText(const Value& v, bool withFieldNames = false);
std::string goQuote(std::string_view s);
std::string goFloat(double d);
// "[a b c]"
std::string bracketList(const std::vector<std::string>& items);
// Name of a value's type for %T-style messages.
std::string typeName(const Value& v);

// Text from outside (a server's answer, a peer's request) longer than this
// is cut before it reaches the log or an error message.
inline constexpr size_t kMaxOutsideTextInLog = 4096;
// The text, or its first `limit` bytes (never inside a UTF-8 sequence)
// followed by "... (N bytes)" with the full length.
std::string clipText(std::string_view text, size_t limit = kMaxOutsideTextInLog);
// The end of a program's output for an error message: its last maxLines
// lines, at most maxBytes of them (never inside a UTF-8 sequence), after
// "...\n" when anything before was left out; output within both bounds
// comes back as it is.
std::string outputTail(std::string_view output, size_t maxLines = 20, size_t maxBytes = 4096);
// The text with control characters written as escapes (\n, \x1b, ...), so
// that what a local user writes cannot forge or garble log lines.
std::string escapeControls(std::string_view text);
// Outside text as it may appear in a log line or an error message: control
// characters escaped, then clipped to `limit` bytes as clipText does (the
// count given is the original text's). Only the part shown is escaped, so a
// large text costs no more than its first bytes.
std::string outsideText(std::string_view text, size_t limit = kMaxOutsideTextInLog);

// Decodes UTF-8, replacing every invalid byte with U+FFFD. Calls emit(rune,
// valid, bytes) for each code point (bytes is the source text of it).
template <class F>
void forEachRune(std::string_view s, F&& emit);
// The text with invalid UTF-8 bytes replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t r);

// ---- implementation of the template ----

namespace text_detail {
// Decodes one rune at s[i]; returns its length (1 with valid=false on error).
size_t decodeRune(std::string_view s, size_t i, char32_t& r, bool& valid);
}  // namespace text_detail

template <class F>
void forEachRune(std::string_view s, F&& emit) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    bool valid;
    size_t n = text_detail::decodeRune(s, i, r, valid);
    emit(r, valid, s.substr(i, n));
    i += n;
  }
}

}  // namespace halvora
