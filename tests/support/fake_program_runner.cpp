/*
 * Looks up a handler by the program's bare name, records the run and returns the handler's result.
 * A canned answer is a handler too, built on exitedWith. Handlers and recorded runs share mu_,
 * which is released before a handler is called.
 */
#include "support/fake_program_runner.h"

namespace halvora::testing {
namespace {

// Programs are known by name; a run may name one by the path lookPath gave.
std::string nameOf(const std::string& program) {
  // Both "git" and "/usr/bin/git" give "git".
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

ProcessResult exitedWith(const Command& command, int status, const std::string& out, const std::string& err) {
  ProcessResult r;
  r.outcome = ProcessResult::Outcome::Exited;
  r.exitCode = status;
  switch (command.capture) {
    case Command::Capture::Separate:
      r.out = out;
      r.err = err;
      break;
    case Command::Capture::Combined: r.out = out + err; break;
    // The error output is dropped in this mode.
    case Command::Capture::Stdout: r.out = out; break;
  }
  if (status != 0) r.error = Error("exit status " + std::to_string(status));
  return r;
}

void FakeProgramRunner::on(const std::string& program, Handler handler) {
  std::lock_guard lock(mu_);
  // A second call for the same program replaces its handler.
  handlers_[program] = std::move(handler);
}

void FakeProgramRunner::answer(const std::string& program, const std::string& out, int status,
                               const std::string& err) {
  // The strings are captured by value, and the result is shaped at each run by that command's
  // capture mode.
  on(program, [out, status, err](const Command& c) { return exitedWith(c, status, out, err); });
}

ProcessResult FakeProgramRunner::run(const Command& command) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the lookup, so runs of unknown programs are listed as well.
    calls_.push_back(command);
    // The handler is copied out, which lets it run unlocked and call on() or calls() itself.
    if (auto it = handlers_.find(nameOf(command.program)); it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(command);
  ProcessResult r;
  r.outcome = ProcessResult::Outcome::StartFailed;
  // lookPath takes mu_ itself, so it must be called after the block above has released it.
  r.error = lookPath(command.program).error();
  return r;
}

Result<std::string> FakeProgramRunner::lookPath(const std::string& name) {
  std::lock_guard lock(mu_);
  if (handlers_.contains(name)) return "/usr/bin/" + name;
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

std::vector<Command> FakeProgramRunner::calls(const std::string& program) const {
  std::lock_guard lock(mu_);
  std::vector<Command> out;
  for (const auto& c : calls_) {
    if (program.empty() || nameOf(c.program) == program) out.push_back(c);
  }
  return out;
}

std::vector<std::vector<std::string>> FakeProgramRunner::argsOf(const std::string& program) const {
  std::vector<std::vector<std::string>> out;
  // calls() does the locking and returns copies.
  for (const auto& c : calls(program)) out.push_back(c.args);
  return out;
}

std::vector<std::vector<std::string>> FakeProgramRunner::envsOf(const std::string& program) const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls(program)) out.push_back(c.env);
  return out;
}

}  // namespace halvora::testing
