// Running external programs.
//
// A program is started directly with an argument vector (no shell), found
// through the search path unless its name contains a "/", with standard input
// from /dev/null and the agent's environment plus the added entries. The child
// gets a process group of its own, default signal dispositions and an empty
// signal mask; a time limit kills the whole group with SIGKILL.
//
// Failure texts are the ones the server sees:
//   exit status N
//   signal: killed                      (or another signal's name)
//   exec: "NAME": executable file not found in $PATH
//   fork/exec /path: permission denied  (a found program that cannot start)
//
// Thread-safe: any thread may run programs at any time.
#pragma once

#include <chrono>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/environment.h"
#include "core/error.h"

namespace halvora {

struct Command {
  enum class Capture {
    Separate,  // standard output into out, standard error into err
    Combined,  // both into out, in the order written
    Stdout,    // standard output into out; standard error is discarded
  };

  std::string program;
  std::vector<std::string> args;   // after the program name
  std::vector<std::string> env;    // "KEY=value", added to (or replacing in) the agent's environment
  std::optional<std::chrono::milliseconds> timeout;
  Capture capture = Capture::Separate;
  // Each captured stream holds at most this much; a program that writes
  // more is killed with its group and the run fails with "output larger
  // than N bytes".
  size_t maxOutputBytes = 64 * 1024 * 1024;
  // For a package tool that takes the package database's locks (see
  // core/package_gate.h): how long it may wait for them; unset means the
  // gate's own bound, zero fails at once when a lock is taken.
  std::optional<std::chrono::milliseconds> lockWait;
};

struct ProcessResult {
  enum class Outcome {
    Exited,       // ran and exited; exitCode holds its status
    Signaled,     // ended by a signal (a time limit included)
    StartFailed,  // not found or could not be started
  };

  Outcome outcome = Outcome::StartFailed;
  int exitCode = -1;
  int signal = 0;
  // The time limit passed and the group was killed. The error then reads
  // "signal: killed" even if the child itself had already exited while its
  // descendants still held the output pipes.
  bool timedOut = false;
  std::string out;
  std::string err;
  // Unset when the program exited with status 0; otherwise the failure text.
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Time limits are measured on `clock` (a steady one).
ProcessResult runProcess(const Command& command, Clock& clock = monotonicClock());

// Finds an executable regular file in the search path, PATH of
// `environment` (a name containing "/" is checked as it is). Errors:
// exec: "NAME": executable file not found in $PATH
[[nodiscard]] Result<std::string> lookPath(const std::string& name,
                                           const Environment& environment = systemEnvironment());

// The signal's name in failure texts: "killed", "terminated", "interrupt", ...
// (Linux signals 1 to 31; others read "signal N").
std::string signalName(int sig);

// The failure text of a wait status from waitpid: "exit status N", or
// "signal: NAME" with " (core dumped)" when the child dumped core. An exit
// status of 0 gives "exit status 0"; runProcess reports no error for it.
std::string waitStatusText(int status);

// The threads that wait for programs started in the background. Each reaps
// its child and passes a failed end to its callback. stopAll() cuts the
// waits off (the children go on running, as they would past the agent's
// end) and joins the threads; watches added afterwards are not kept.
//
// Thread-safe.
class ChildWatchers {
 public:
  ChildWatchers();
  ~ChildWatchers();
  ChildWatchers(const ChildWatchers&) = delete;
  ChildWatchers& operator=(const ChildWatchers&) = delete;

  // Waits for pid on a thread of its own. Fails when the child cannot be
  // watched ("pidfd_open: <reason>"); the child runs on then, unwatched.
  [[nodiscard]] Status watch(pid_t pid, std::function<void(const Error&)> onFailure);
  // Cuts every wait off and joins the watching threads.
  void stopAll();

 private:
  struct Watch;
  std::mutex mu_;
  bool stopped_ = false;                        // guarded by mu_
  std::vector<std::unique_ptr<Watch>> watches_;  // guarded by mu_
  int stopFd_ = -1;                             // an eventfd, readable once stopped
};

// The watchers of startInBackground: the composition root's when bound,
// else one that lives until the process ends.
ChildWatchers& backgroundWatchers();
// Makes the composition root's watchers the process's (nullptr unbinds).
void bindBackgroundWatchers(ChildWatchers* owned);

// Starts a program without waiting for it (standard input from /dev/null,
// output and error shared with the agent, signals at their defaults);
// backgroundWatchers() reaps it and passes a failed end to onFailure.
// Errors: lookPath's, or "fork/exec <path>: <reason>".
[[nodiscard]] Status startInBackground(const Command& command, std::function<void(const Error&)> onFailure);

}  // namespace halvora
