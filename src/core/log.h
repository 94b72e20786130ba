// The two output destinations.
//
// The log: one line per message on standard error, prefixed with the local
// date and time (YYYY/MM/DD HH:MM:SS and a blank); a message that already ends
// in a line break gets no second one.
// The console: plain text on standard output, no prefix.
//
// Thread-safe: each message is written with a single write call.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace halvora {

void logLine(std::string_view message);
template <class... A>
void logf(fmt::format_string<A...> f, A&&... args) {
  logLine(fmt::format(f, std::forward<A>(args)...));
}

// Writes the text as it is on standard output.
void consoleWrite(std::string_view text);
// Writes the text and a line break on standard output.
void consoleLine(std::string_view text);
template <class... A>
void consolef(fmt::format_string<A...> f, A&&... args) {
  consoleWrite(fmt::format(f, std::forward<A>(args)...));
}

// Writes the text as it is on standard error (no prefix).
void stderrWrite(std::string_view text);

}  // namespace halvora
