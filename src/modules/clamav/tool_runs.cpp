/*
 * Builds commands with their limits and interprets finished runs for the module's callers, which
 * typically chain command into timed before running and exitStatus or withOutput after.
 */
#include "modules/clamav/tool_runs.h"

#include <algorithm>

#include "core/text.h"

namespace halvora::clamav {

Command command(std::string program, std::vector<std::string> args, Command::Capture capture) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture = capture;
  return c;
}

Command timed(Command c, std::chrono::seconds limit, size_t maxOutput) {
  c.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  c.maxOutputBytes = maxOutput;
  return c;
}

// REQUIRES: r.error is set. The original error stays attached as the cause, whatever the text
// says.
Error withOutput(const std::string& prefix, const ProcessResult& r) {
  std::string tail = outputTail(r.out);
  if (tail.empty()) return Error::withCause(prefix + r.error->message(), *r.error);
  return Error::withCause(prefix + r.error->message() + ", output: " + tail, *r.error);
}

std::optional<int> exitStatus(const ProcessResult& r) {
  if (r.outcome != ProcessResult::Outcome::Exited || r.timedOut) return std::nullopt;
  // Status zero together with an error is not a success, so it gives nothing.
  if (r.exitCode == 0) return r.ok() ? std::optional<int>(0) : std::nullopt;
  // With code 1, only the error text "exit status 1" yields 1; any other error means the run
  // failed for another reason.
  if (r.ok() || r.error->message() != "exit status " + std::to_string(r.exitCode)) return std::nullopt;
  return r.exitCode;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace halvora::clamav
