// PackageToolGate: the program runner every run of the package tools goes
// through. apt-get, apt and dpkg take the package database's locks; two of
// them at once make one fail with "Could not get lock". So the gate
//   - lets at most one of the agent's own locking runs go at a time, whichever
//     module or job starts it (queries that take no lock, dpkg-query,
//     apt-cache, `apt list`, pass straight through);
//   - waits, up to a bound, while another program (apt's timers, an
//     administrator) holds the lock the run needs, logging once who holds it;
//   - runs the command again when it lost the lock to another program between
//     the look and the start, while the bound lasts.
// Argument vectors and environment reach the inner runner unchanged.
//
// Thread-safe: any thread may run programs at any time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/program_runner.h"

namespace halvora {

// The lock of the package database a command takes, if any.
enum class PackageLock {
  None,      // a query: runs without the gate
  Frontend,  // changes packages: the dpkg frontend lock (and apt's archives lock)
  Lists,     // refreshes the package index: the lists lock
};
PackageLock packageLockOf(const Command& command);

struct PackageGateOptions {
  std::string frontendLock = "/var/lib/dpkg/lock-frontend";
  std::string archivesLock = "/var/cache/apt/archives/lock";
  std::string listsLock = "/var/lib/apt/lists/lock";
  // How long a run may wait, for the agent's own runs and other programs
  // together, unless the command sets its own. apt's nightly timers hold the
  // locks for a minute or two; an administrator's upgrade for longer.
  std::chrono::milliseconds wait = std::chrono::minutes(5);
  // How often a lock held by another program is looked at again.
  std::chrono::milliseconds poll = std::chrono::seconds(1);
};

// The process holding a lock file's lock.
struct LockHolder {
  pid_t pid = 0;     // 0 when the kernel does not tell (open file description locks)
  std::string name;  // its command name, "" when unknown
};
// Who holds a write lock on the file, if anyone; a missing file is not held.
std::optional<LockHolder> packageLockHolder(const std::string& path);

// Told of every run of apt, apt-get, apt-cache, dpkg and dpkg-query that
// passes the gate: the program's name and "ok", "failed" (it ran and
// failed), "lock_timeout" (no lock within the bound, not started) or
// "not_started". Called on the running thread after the run; must not block.
class PackageToolObserver {
 public:
  virtual ~PackageToolObserver() = default;
  virtual void PackageToolCall(std::string_view tool, std::string_view result) = 0;
};

class PackageToolGate final : public ProgramRunner {
 public:
  // REQUIRES: inner and clock outlive the gate.
  PackageToolGate(ProgramRunner& inner, Clock& clock, PackageGateOptions options = {});

  // A run that gets no lock within its bound fails without starting, with
  // "could not get <the lock> <path> within <bound>: held by process <pid>
  // (<name>)" (or "...: held by the agent's own <program> run").
  ProcessResult run(const Command& command) override;
  Result<std::string> lookPath(const std::string& name) override { return inner_.lookPath(name); }

  // Null: none. The observer must outlive the runs that follow.
  void setObserver(PackageToolObserver* observer) { observer_.store(observer); }

 private:
  struct Held {
    std::string what;  // "the dpkg frontend lock /var/lib/dpkg/lock-frontend"
    LockHolder holder;
  };
  std::optional<Held> heldByOthers(PackageLock lock) const;
  ProcessResult runGated(const Command& command, bool& lockTimedOut);
  ProcessResult runLocked(const Command& command, PackageLock lock, Clock::Instant deadline,
                          std::chrono::milliseconds bound, bool& lockTimedOut);

  ProgramRunner& inner_;
  Clock& clock_;
  const PackageGateOptions options_;
  // One locking run at a time: busy_ is held for the whole of it. (A
  // condition variable, not a timed mutex: the sanitizers do not see the
  // timed mutex's clock lock.)
  std::mutex mu_;
  std::condition_variable freed_;
  bool busy_ = false;     // guarded by mu_
  std::string running_;   // guarded by mu_: the program of the run in flight
  std::atomic<PackageToolObserver*> observer_{nullptr};
};

// The gate every program run of the agent passes (systemPrograms()).
PackageToolGate& systemPackageGate();

}  // namespace halvora
