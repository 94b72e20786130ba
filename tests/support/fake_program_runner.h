// A program runner that answers runs in memory, so unit tests neither put
// scripts on PATH nor start processes. Each program name gets a handler or a
// canned answer; programs without one are "not found" the way the real
// runner reports it. Every run is recorded.
//
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/program_runner.h"

namespace halvora::testing {

// A finished run's result as the real runner reports it: "exit status N"
// for a non-zero status. With Capture::Combined, err follows out.
ProcessResult exitedWith(const Command& command, int status, const std::string& out, const std::string& err = "");

class FakeProgramRunner final : public ProgramRunner {
 public:
  using Handler = std::function<ProcessResult(const Command&)>;

  // The program answers through the handler.
  void on(const std::string& program, Handler handler);
  // The program prints out (and err) and exits with status.
  void answer(const std::string& program, const std::string& out, int status = 0, const std::string& err = "");

  ProcessResult run(const Command& command) override;
  Result<std::string> lookPath(const std::string& name) override;

  // The recorded runs of one program (all runs for ""), in order.
  std::vector<Command> calls(const std::string& program = "") const;
  // Their argument vectors.
  std::vector<std::vector<std::string>> argsOf(const std::string& program) const;
  // The environment entries each run added ("KEY=value"), one list per run.
  std::vector<std::vector<std::string>> envsOf(const std::string& program) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Command> calls_;
};

}  // namespace halvora::testing
