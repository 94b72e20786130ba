/*
 * Sends log lines and console text to the installed sink, or to the process's own descriptors when
 * there is none. The public functions finish their text first and pass it to emit in one piece,
 * which looks up the shared atomic sink pointer anew for each message.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/fs.h"
#include "core/timefmt.h"
#include "core/value.h"

namespace halvora {
namespace {

std::atomic<OutputSink*> sinkInUse{nullptr};

void emit(OutputStream stream, std::string_view bytes) {
  if (OutputSink* sink = sinkInUse.load(std::memory_order_acquire)) {
    sink->write(stream, bytes);
    return;
  }
  // Nothing sensible is left to do when the log itself cannot be written.
  (void)writeAll(stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO, bytes);
}

}  // namespace

OutputSink* setOutputSink(OutputSink* sink) { return sinkInUse.exchange(sink, std::memory_order_acq_rel); }

void logLine(std::string_view message) {
  std::string line = formatLogStamp(TimePoint::nowUtc());
  line.reserve(line.size() + message.size() + 2);
  line.push_back(' ');
  line.append(message);
  // The blank pushed above keeps line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  emit(OutputStream::Stderr, line);
}

void consoleWrite(std::string_view text) { emit(OutputStream::Stdout, text); }

void consoleLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  emit(OutputStream::Stdout, line);
}

void stderrWrite(std::string_view text) { emit(OutputStream::Stderr, text); }

}  // namespace halvora
