#include "core/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <array>
#include <cstdlib>
#include <string_view>

#include "core/clock.h"
#include "core/fs.h"
#include "core/package_gate.h"
#include "core/program_runner.h"

extern char** environ;

namespace halvora {
namespace {


// How long output is still read after a time limit killed the group; a
// grandchild that left the group may hold the pipe open for ever.
constexpr std::chrono::milliseconds kKillGrace{2000};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The agent's environment with the added entries; a later entry for a key
// replaces an earlier one.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& added) {
  auto keyOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : added) {
    std::string_view key = keyOf(entry);
    std::erase_if(env, [&](const std::string& old) { return keyOf(old) == key; });
    env.push_back(entry);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attributes and file actions.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Every return code of the posix_spawn calls below is an errno value.
int configureSpawn(SpawnSetup& s, const Command& command, int outFd, int errFd) {
  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  // Own process group so a time limit can kill grandchildren too; default
  // dispositions so ignored signals (SIGPIPE) don't leak; the agent's threads
  // block SIGINT/SIGTERM, so the mask must be cleared.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  check(::posix_spawnattr_setflags(s.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETSIGMASK));
  check(::posix_spawnattr_setpgroup(s.attr(), 0));
  check(::posix_spawnattr_setsigdefault(s.attr(), &all));
  check(::posix_spawnattr_setsigmask(s.attr(), &none));

  check(::posix_spawn_file_actions_addopen(s.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  check(::posix_spawn_file_actions_adddup2(s.actions(), outFd, STDOUT_FILENO));
  if (command.capture == Command::Capture::Stdout) {
    check(::posix_spawn_file_actions_addopen(s.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
  } else {
    check(::posix_spawn_file_actions_adddup2(s.actions(), errFd, STDERR_FILENO));
  }
  // Descriptors opened without O_CLOEXEC by libraries must not reach the child.
  check(::posix_spawn_file_actions_addclosefrom_np(s.actions(), STDERR_FILENO + 1));
  return rc;
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int msUntil(Clock& clock, Clock::Instant t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - clock.now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

enum class Collected { Complete, TimedOut, TooLarge };

// Reads both streams until they close, the child is watched through its
// pidfd so a time limit also applies after the child closed its pipes. The
// group is killed when the time limit passes or a stream outgrows its bound.
Collected collectOutput(pid_t pid, Fd& pidfd, Fd& outRead, Fd& errRead, const Command& command,
                        ProcessResult& result, Clock& clock) {
  std::optional<Clock::Instant> deadline;
  if (command.timeout) deadline = clock.now() + *command.timeout;
  std::optional<Clock::Instant> graceEnd;
  bool killed = false;
  bool tooLarge = false;
  bool exited = false;
  std::array<char, 65536> buf{};

  for (;;) {
    std::array<pollfd, 3> fds{};
    std::array<std::string*, 3> sinks{};
    nfds_t n = 0;
    if (outRead.valid()) {
      fds[n] = {outRead.get(), POLLIN, 0};
      sinks[n++] = &result.out;
    }
    if (errRead.valid()) {
      fds[n] = {errRead.get(), POLLIN, 0};
      sinks[n++] = &result.err;
    }
    size_t pipes = n;
    if (pipes == 0 && (exited || !deadline || killed)) break;
    // Only with a time limit pending is the child's exit itself of interest.
    bool watchChild = pidfd.valid() && !exited && deadline && !killed;
    if (watchChild) fds[n++] = {pidfd.get(), POLLIN, 0};

    int timeout = -1;
    if (graceEnd) {
      timeout = msUntil(clock, *graceEnd);
    } else if (deadline && !killed) {
      timeout = msUntil(clock, *deadline);
      // Without a pidfd, look at the child now and then.
      if (!pidfd.valid() && timeout > 50) timeout = 50;
    }
    int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (graceEnd && clock.now() >= *graceEnd) break;
      if (deadline && !killed && clock.now() >= *deadline) {
        // The zombie (not reaped yet) keeps the group id reserved, so this
        // cannot hit an unrelated group.
        ::kill(-pid, SIGKILL);
        killed = true;
        graceEnd = clock.now() + kKillGrace;
      } else if (!pidfd.valid() && pipes == 0) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
          exited = true;
        }
      }
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (i >= pipes) {
        exited = true;
        continue;
      }
      ssize_t k;
      do {
        k = ::read(fds[i].fd, buf.data(), buf.size());
      } while (k < 0 && errno == EINTR);
      if (k > 0 && sinks[i]->size() + static_cast<size_t>(k) > command.maxOutputBytes) {
        // A program that prints without end must not make the agent hold it.
        sinks[i]->append(buf.data(), command.maxOutputBytes - sinks[i]->size());
        ::kill(-pid, SIGKILL);
        killed = true;
        tooLarge = true;
        outRead.reset();
        errRead.reset();
        break;
      }
      if (k > 0) {
        sinks[i]->append(buf.data(), static_cast<size_t>(k));
      } else {
        (fds[i].fd == outRead.get() ? outRead : errRead).reset();
      }
    }
  }
  if (tooLarge) return Collected::TooLarge;
  return killed ? Collected::TimedOut : Collected::Complete;
}

}  // namespace

std::string signalName(int sig) {
  static constexpr std::array<std::string_view, 32> kNames = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < kNames.size()) return std::string(kNames[static_cast<size_t>(sig)]);
  return "signal " + std::to_string(sig);
}

std::string waitStatusText(int status) {
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

Result<std::string> lookPath(const std::string& name, const Environment& environment) {
  if (name.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) {
      return fail("exec: \"" + name + "\": " + pathError("stat", name, errno).message());
    }
    if (!S_ISREG(st.st_mode) || ::faccessat(AT_FDCWD, name.c_str(), X_OK, AT_EACCESS) != 0) {
      return fail("exec: \"" + name + "\": permission denied");
    }
    return name;
  }
  const std::optional<std::string> path = environment.get("PATH");
  if (path && !path->empty() && !name.empty()) {
    std::string_view rest(*path);
    for (;;) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      std::string candidate = dir.empty() ? "./" + name : std::string(dir) + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

ProcessResult runProcess(const Command& command, Clock& clock) {
  ProcessResult result;
  std::string path = command.program;
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path);
    if (!found) {
      result.error = found.error();
      return result;
    }
    path = *found;
  }
  auto startFailure = [&](const std::string& reason) {
    result.error = Error("fork/exec " + path + ": " + reason);
    return result;
  };

  auto outPipe = makePipe();
  if (!outPipe) return startFailure(outPipe.error().message());
  Pipe errPipe;
  if (command.capture == Command::Capture::Separate) {
    auto p = makePipe();
    if (!p) return startFailure(p.error().message());
    errPipe = std::move(*p);
  }
  int errWrite = command.capture == Command::Capture::Combined ? outPipe->write.get() : errPipe.write.get();

  SpawnSetup setup;
  if (int rc = configureSpawn(setup, command, outPipe->write.get(), errWrite); rc != 0) {
    return startFailure(errnoText(rc));
  }

  std::vector<std::string> argStrings;
  argStrings.reserve(command.args.size() + 1);
  argStrings.push_back(command.program);
  argStrings.insert(argStrings.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envStrings = mergedEnvironment(command.env);
  std::vector<char*> argv = cStrings(argStrings);
  std::vector<char*> envp = cStrings(envStrings);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  outPipe->write.reset();
  errPipe.write.reset();
  if (rc != 0) return startFailure(errnoText(rc));

  Fd pidfd(::pidfd_open(pid, 0));
  const Collected collected = collectOutput(pid, pidfd, outPipe->read, errPipe.read, command, result, clock);
  outPipe->read.reset();
  errPipe.read.reset();

  int status = waitForChild(pid);
  if (status < 0) {
    result.outcome = ProcessResult::Outcome::Signaled;
    result.error = Error("wait: " + errnoText(errno));
    return result;
  }
  if (WIFEXITED(status)) {
    result.outcome = ProcessResult::Outcome::Exited;
    result.exitCode = WEXITSTATUS(status);
  } else {
    result.outcome = ProcessResult::Outcome::Signaled;
    result.signal = WTERMSIG(status);
  }
  result.timedOut = collected == Collected::TimedOut;
  if (collected == Collected::TooLarge) {
    result.error = Error("output larger than " + std::to_string(command.maxOutputBytes) + " bytes");
  } else if (collected == Collected::TimedOut) {
    // A time limit always reports as killed, even when the child itself had
    // ended before its stragglers were cut off.
    result.error = Error("signal: " + signalName(SIGKILL));
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    result.error = Error(waitStatusText(status));
  }
  return result;
}

}  // namespace halvora

namespace halvora {
namespace {

class SystemPrograms final : public ProgramRunner {
 public:
  ProcessResult run(const Command& command) override { return runProcess(command); }
  Result<std::string> lookPath(const std::string& name) override { return halvora::lookPath(name); }
};

}  // namespace

// Never destroyed: job threads may still run programs while the process ends.
// Every run passes the package gate, so no two of the agent's own package
// tool runs overlap, whichever module starts them.
PackageToolGate& systemPackageGate() {
  static SystemPrograms* runner = new SystemPrograms;
  static PackageToolGate* gate = new PackageToolGate(*runner, monotonicClock());
  return *gate;
}

ProgramRunner& systemPrograms() { return systemPackageGate(); }

}  // namespace halvora
