// The two output destinations.
//
// The log: one line per message on standard error, prefixed with the local
// date and time (YYYY/MM/DD HH:MM:SS and a blank); a message that already ends
// in a line break gets no second one.
// The console: plain text on standard output, no prefix.
//
// Both go through one process-wide OutputSink: the process's standard output
// and error unless a test puts a sink of its own in place.
//
// Thread-safe: each message reaches the sink in one call (one write call on
// the real descriptors).
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace halvora {

enum class OutputStream { Stdout, Stderr };

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Receives one whole message (a log line with its prefix and line end, or a
  // console text). May be called from any thread at once.
  virtual void write(OutputStream stream, std::string_view bytes) = 0;
};

// Puts a sink in place of the process's descriptors; nullptr restores them.
// Returns the sink that was in place (nullptr for the descriptors).
// REQUIRES: the sink outlives its use; tests swap it only while no other
// thread writes.
OutputSink* setOutputSink(OutputSink* sink);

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
