// Captures what the code under test writes to the log and the console,
// through the log's replaceable sink, while the object lives.
//
// Thread-safe; install one at a time, while no other thread writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace halvora::testing {

class CapturedOutput final : public OutputSink {
 public:
  CapturedOutput();
  ~CapturedOutput() override;
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  void write(OutputStream stream, std::string_view bytes) override;

  // Everything written to standard error (log lines with their stamps).
  std::string log() const;
  // Everything written to standard output.
  std::string console() const;
  // The log's messages, one per log line, without the date prefix and the
  // line end.
  std::vector<std::string> logMessages() const;
  // Forgets what was captured so far.
  void clear();
  // Waits until the log holds the text (written by any thread); false after
  // the limit.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  OutputSink* previous_;
  mutable std::mutex mu_;
  std::condition_variable written_;
  std::string log_;
  std::string console_;
};

}  // namespace halvora::testing
