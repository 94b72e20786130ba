/*
 * Installs itself as the process-wide output sink and sorts the bytes it receives into a console
 * and a log string. Writers and readers meet at mu_, and each write wakes the threads in
 * waitForLog.
 */
#include "support/captured_output.h"

namespace halvora::testing {

CapturedOutput::CapturedOutput() : previous_(setOutputSink(this)) {}

// Puts back the sink found at construction, so nested captures must end in reverse order.
CapturedOutput::~CapturedOutput() { setOutputSink(previous_); }

void CapturedOutput::write(OutputStream stream, std::string_view bytes) {
  std::lock_guard lock(mu_);
  (stream == OutputStream::Stdout ? console_ : log_).append(bytes);
  written_.notify_all();
}

bool CapturedOutput::waitForLog(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return written_.wait_for(lock, limit, [&] { return log_.find(text) != std::string::npos; });
}

std::string CapturedOutput::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string CapturedOutput::console() const {
  std::lock_guard lock(mu_);
  return console_;
}

std::vector<std::string> CapturedOutput::logMessages() const {
  // "YYYY/MM/DD HH:MM:SS " before each message.
  constexpr size_t kStampLength = 20;
  // Works on a copy, so mu_ is free while the lines are split.
  std::string text = log();
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a line end still counts; pos then passes the end and stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    out.push_back(line.size() >= kStampLength ? line.substr(kStampLength) : line);
    pos = nl + 1;
  }
  return out;
}

void CapturedOutput::clear() {
  std::lock_guard lock(mu_);
  log_.clear();
  console_.clear();
}

}  // namespace halvora::testing
