/*
 * Runs package tools one at a time and only once no other process is seen holding the lock they
 * need. packageLockOf sorts a command by program and subcommand; queries go straight to the inner
 * runner. For the rest, runGated claims the agent's single slot (busy_, under mu_), then runLocked
 * polls the lock files and starts the command. Both waits share one deadline, and run reports the
 * outcome to the observer.
 */
#include "core/package_gate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace halvora {
namespace {

// The subcommand: the first argument that is not an option (nor an option's
// value: -o and -c of apt take one).
std::string_view subcommandOf(const Command& command) {
  for (size_t i = 0; i < command.args.size(); ++i) {
    std::string_view a = command.args[i];
    // The value after these options has no leading '-', so without the skip "-t stable install"
    // would yield "stable" as the subcommand.
    if (a == "-o" || a == "-c" || a == "-t") {
      ++i;
      continue;
    }
    if (!a.empty() && a.front() != '-') return a;
  }
  return {};
}

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// dpkg actions that only read its database.
bool isDpkgQuery(const Command& command) {
  for (const auto& a : command.args) {
    // Whole arguments are compared, at any position; an action not listed here counts as a change
    // and takes the frontend lock.
    if (oneOf(a, {"-l", "--list", "-L", "--listfiles", "-s", "--status", "-S", "--search", "-p", "--print-avail",
                  "--print-architecture", "--print-foreign-architectures", "--compare-versions", "--version",
                  "--help", "-c", "--contents", "-I", "--info", "-f", "--field", "--get-selections", "-V",
                  "--verify", "-C", "--audit"})) {
      return true;
    }
  }
  return false;
}

// What the tools print when another program took the lock between our look
// and their start.
bool mentionsLockConflict(std::string_view output) {
  for (std::string_view s : {"Could not get lock", "Unable to acquire the dpkg frontend lock",
                             "Unable to lock directory", "lock was locked by another process",
                             "lock is locked by another process"}) {
    if (output.find(s) != std::string_view::npos) return true;
  }
  return false;
}

std::string holderText(const LockHolder& h) {
  if (h.pid <= 0) return "another process";
  if (h.name.empty()) return "process " + std::to_string(h.pid);
  return "process " + std::to_string(h.pid) + " (" + h.name + ")";
}

ProcessResult gateFailure(std::string message) {
  ProcessResult r;
  // A refusal looks like a program that could not start; only lockTimedOut lets run tell the two
  // apart.
  r.outcome = ProcessResult::Outcome::StartFailed;
  r.error = Error(std::move(message));
  return r;
}

std::chrono::milliseconds untilDeadline(Clock& clock, Clock::Instant deadline) {
  // Clamped to zero, so a wait that begins after the deadline still checks its condition once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

PackageLock packageLockOf(const Command& command) {
  const std::string program = baseName(command.program);
  const std::string_view sub = subcommandOf(command);
  // Without a subcommand apt-get still goes through the gate, whereas apt counts as a query.
  if (program == "apt-get") return sub == "update" ? PackageLock::Lists : PackageLock::Frontend;
  if (program == "apt") {
    if (sub.empty() || oneOf(sub, {"list", "show", "search", "policy", "depends", "rdepends", "showsrc",
                                   "changelog", "download", "source"})) {
      return PackageLock::None;
    }
    return sub == "update" ? PackageLock::Lists : PackageLock::Frontend;
  }
  if (program == "dpkg") return isDpkgQuery(command) ? PackageLock::None : PackageLock::Frontend;
  return PackageLock::None;
}

std::optional<LockHolder> packageLockHolder(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO. Reading rights are enough,
  // since the lock is only queried.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct flock probe {};
  // Asking as a writer finds read locks as well as write locks, and F_GETLK takes nothing itself.
  // Closing the descriptor drops any fcntl locks this process has on the file, so don't probe a
  // file the agent locks itself.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  int rc = ::fcntl(fd, F_GETLK, &probe);
  ::close(fd);
  if (rc != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  LockHolder holder;
  holder.pid = probe.l_pid > 0 ? probe.l_pid : 0;
  if (holder.pid > 0) {
    // The holder may have exited by now; then the name stays empty and holderText gives the pid
    // alone.
    if (auto comm = readFile("/proc/" + std::to_string(holder.pid) + "/comm", 64)) {
      holder.name = escapeControls(trimSpace(*comm));
    }
  }
  return holder;
}

PackageToolGate::PackageToolGate(ProgramRunner& inner, Clock& clock, PackageGateOptions options)
    : inner_(inner), clock_(clock), options_(std::move(options)) {}

std::optional<PackageToolGate::Held> PackageToolGate::heldByOthers(PackageLock lock) const {
  auto check = [](const char* what, const std::string& path) -> std::optional<Held> {
    if (auto h = packageLockHolder(path)) return Held{std::string(what) + " " + path, *h};
    return std::nullopt;
  };
  if (lock == PackageLock::Lists) return check("the package lists lock", options_.listsLock);
  // The first lock found held is the one named in messages; the archives lock is looked at only
  // when this one is free.
  if (auto h = check("the dpkg frontend lock", options_.frontendLock)) return h;
  return check("the package archives lock", options_.archivesLock);
}

ProcessResult PackageToolGate::run(const Command& command) {
  bool lockTimedOut = false;
  ProcessResult r = runGated(command, lockTimedOut);
  PackageToolObserver* observer = observer_.load();
  const std::string tool = baseName(command.program);
  if (observer != nullptr && oneOf(tool, {"apt", "apt-get", "apt-cache", "dpkg", "dpkg-query"})) {
    // lockTimedOut must be tested before StartFailed, because gateFailure sets that outcome too.
    std::string_view result = r.ok()                                             ? "ok"
                              : lockTimedOut                                     ? "lock_timeout"
                              : r.outcome == ProcessResult::Outcome::StartFailed ? "not_started"
                                                                                 : "failed";
    observer->PackageToolCall(tool, result);
  }
  return r;
}

ProcessResult PackageToolGate::runGated(const Command& command, bool& lockTimedOut) {
  const PackageLock lock = packageLockOf(command);
  if (lock == PackageLock::None) return inner_.run(command);

  const std::chrono::milliseconds bound = command.lockWait.value_or(options_.wait);
  // Fixed once for both waits: of five minutes, two spent behind the agent's own run leave three
  // for other programs.
  const Clock::Instant deadline = clock_.now() + bound;
  {
    std::unique_lock lk(mu_);
    if (!freed_.wait_for(lk, untilDeadline(clock_, deadline), [this] { return !busy_; })) {
      lockTimedOut = true;
      return gateFailure("could not get the package tools within " + formatDuration(bound) +
                         ": held by the agent's own " + running_ + " run");
    }
    busy_ = true;
    running_ = baseName(command.program);
  }
  // Frees the slot on every way out, exceptions included. mu_ is not held while the program runs;
  // busy_ alone keeps the others waiting.
  struct Release {
    PackageToolGate& gate;
    ~Release() {
      {
        std::lock_guard lk(gate.mu_);
        gate.busy_ = false;
      }
      gate.freed_.notify_one();
    }
  } release{*this};
  return runLocked(command, lock, deadline, bound, lockTimedOut);
}

ProcessResult PackageToolGate::runLocked(const Command& command, PackageLock lock, Clock::Instant deadline,
                                         std::chrono::milliseconds bound, bool& lockTimedOut) {
  bool announced = false;
  for (;;) {
    std::optional<Held> held = heldByOthers(lock);
    if (!held) {
      ProcessResult r = inner_.run(command);
      // Only a failure whose output names a lock conflict is tried again, and only before the
      // deadline; other results go back as they are.
      if (r.ok() || !mentionsLockConflict(r.out + r.err) || clock_.now() >= deadline) return r;
      // Another program took the lock between the look and the start: the
      // tool changed nothing, so it may run again once the lock is free.
      held = heldByOthers(lock);
      if (!held) {
        // The lock is already free again; the pause keeps repeated conflicts from turning into a
        // busy loop.
        clock_.sleepUntil(std::min(clock_.now() + options_.poll, deadline), {});
        continue;
      }
    }
    // Checked after the look at the lock, so even a bound of zero runs the command when nothing is
    // held.
    if (clock_.now() >= deadline) {
      lockTimedOut = true;
      return gateFailure("could not get " + held->what + " within " + formatDuration(bound) + ": held by " +
                         holderText(held->holder));
    }
    if (!announced) {
      logf("Waiting up to {} for {}, held by {}, to run {} {}", formatDuration(bound), held->what,
           holderText(held->holder), baseName(command.program), escapeControls(clipText(subcommandOf(command))));
      announced = true;
    }
    // With 400 ms left and a poll of one second this sleeps 400 ms, and the loop then takes a last
    // look before giving up.
    clock_.sleepUntil(std::min(clock_.now() + options_.poll, deadline), {});
  }
}

}  // namespace halvora
