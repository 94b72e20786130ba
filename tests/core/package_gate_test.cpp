/*
 * Checks which package commands need which lock, and how the gate puts locking runs in line, waits
 * for other programs and gives up. Most gate tests start real shell scripts through
 * DirectPrograms, with lock files in a temporary directory, so nothing touches the host's own
 * package state. The scripts leave files behind, such as a journal or a count of runs, and the
 * tests read these to learn what ran and when. Locks of other programs are held by a forked child,
 * LockHoldingProcess, because a process's own fcntl locks never conflict with its own requests.
 */
#include "core/package_gate.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/fs.h"
#include "core/strings.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::readFileOrDie;
using testing::TempDir;
using testing::writeFile;

// Starts real processes, without the process-wide gate of systemPrograms().
class DirectPrograms final : public ProgramRunner {
 public:
  ProcessResult run(const Command& command) override { return runProcess(command); }
  Result<std::string> lookPath(const std::string& name) override { return halvora::lookPath(name); }
};

// Captures both streams in one, so out holds whatever a tool printed, on stdout or stderr.
Command cmd(std::string program, std::vector<std::string> args) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture = Command::Capture::Combined;
  return c;
}

// Expects the lock to follow from the program's base name and its action. In "-o update install x"
// the word update is the value of -o, so the action is install and the lock is Frontend, not
// Lists.
TEST(PackageLockOf, TellsLockingRunsFromQueries) {
  struct Case {
    Command command;
    PackageLock want;
  } cases[] = {
      {cmd("apt-get", {"install", "-y", "hello"}), PackageLock::Frontend},
      {cmd("apt-get", {"remove", "-y", "hello"}), PackageLock::Frontend},
      {cmd("apt-get", {"upgrade", "-y"}), PackageLock::Frontend},
      {cmd("apt-get", {"update", "-q"}), PackageLock::Lists},
      {cmd("apt-get", {"update"}), PackageLock::Lists},
      {cmd("/usr/bin/apt-get", {"-o", "update", "install", "x"}), PackageLock::Frontend},
      {cmd("apt", {"list", "--installed"}), PackageLock::None},
      {cmd("apt", {"policy", "hello"}), PackageLock::None},
      {cmd("apt", {"install", "hello"}), PackageLock::Frontend},
      {cmd("apt", {"update"}), PackageLock::Lists},
      {cmd("dpkg", {"-i", "x.deb"}), PackageLock::Frontend},
      {cmd("dpkg", {"--configure", "-a"}), PackageLock::Frontend},
      {cmd("dpkg", {"-S", "/usr/sbin/x"}), PackageLock::None},
      {cmd("dpkg", {"--print-architecture"}), PackageLock::None},
      {cmd("dpkg-query", {"-W", "*"}), PackageLock::None},
      {cmd("apt-cache", {"policy", "hello"}), PackageLock::None},
      {cmd("lshw", {"-json"}), PackageLock::None},
  };
  for (const auto& c : cases) {
    // front() needs at least one argument, so a case added with an empty list would be undefined
    // behaviour here.
    EXPECT_EQ(packageLockOf(c.command), c.want) << c.command.program << " " << c.command.args.front();
  }
}

// A fake package tool that appends "start" and "end" around a pause to one
// journal shared by all its runs.
std::string recordingTool(const TempDir& dir, const std::string& name) {
  // $$ is the pid of the shell that runs the script, so the two lines of one run carry the same
  // number. The pause gives a second run time to write its start in between if the gate let it.
  return dir.write(name,
                   "#!/bin/sh\n"
                   "echo \"start $$\" >> " + dir.file("journal") + "\n"
                   "sleep 0.05\n"
                   "echo \"end $$\" >> " + dir.file("journal") + "\n",
                   0755);
}

// Eight threads run a mix of tools through one gate: i = 0, 3, 6 update, 1, 4, 7 install and 2, 5
// call dpkg. Updates and installs need different lock files, yet they too must not overlap.
TEST(PackageToolGate, TheAgentsOwnLockingRunsNeverOverlap) {
  TempDir dir;
  DirectPrograms direct;
  PackageToolGate gate(direct, monotonicClock(),
                       {.frontendLock = dir.file("lock-frontend"), .archivesLock = dir.file("archives-lock"),
                        .listsLock = dir.file("lists-lock")});
  const std::string aptGet = recordingTool(dir, "apt-get");
  const std::string dpkg = recordingTool(dir, "dpkg");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves
  // under them.
  std::vector<ProcessResult> results(8);
  for (int i = 0; i < 8; ++i) {
    // Takes i by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      const std::vector<std::string> args = i % 3 == 0   ? std::vector<std::string>{"update", "-q"}
                                            : i % 3 == 1 ? std::vector<std::string>{"install", "-y", "x"}
                                                         : std::vector<std::string>{"-i", "x.deb"};
      results[i] = gate.run(cmd(i % 3 == 2 ? dpkg : aptGet, args));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error->message();

  std::vector<std::string> lines;
  const std::string journal = readFileOrDie(dir.file("journal"));
  for (auto line : split(journal, '\n')) {
    // The journal ends in a newline, so an empty piece after the last line is dropped.
    if (!line.empty()) lines.emplace_back(line);
  }
  // Eight runs with two lines each.
  ASSERT_EQ(lines.size(), 16u);
  for (size_t i = 0; i < lines.size(); i += 2) {
    // Each start is followed by its own end: no run began inside another.
    ASSERT_EQ(lines[i].substr(0, 6), "start ") << i;
    // substr(6) cuts off "start " and leaves the pid, so "start 41" must be followed by "end 41".
    EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6)) << i;
  }
}

TEST(PackageToolGate, QueriesDoNotWaitForARunInFlight) {
  TempDir dir;
  DirectPrograms direct;
  PackageToolGate gate(direct, monotonicClock(),
                       {.frontendLock = dir.file("lock-frontend"), .archivesLock = dir.file("archives-lock"),
                        .listsLock = dir.file("lists-lock")});
  // The install holds the gate until the test lets it go (or 20 s pass).
  const std::string aptGet = dir.write("apt-get",
                                       "#!/bin/sh\ntouch " + dir.file("started") + "\n"
                                       "i=0; while [ ! -e " + dir.file("release") + " ] && [ $i -lt 400 ]; do"
                                       " sleep 0.05; i=$((i+1)); done\n",
                                       0755);
  const std::string query = dir.write("dpkg-query", "#!/bin/sh\necho listed\n", 0755);
  // Runs on its own thread because the call returns only after the release file appears.
  std::thread install([&] { EXPECT_TRUE(gate.run(cmd(aptGet, {"install", "-y", "x"})).ok()); });
  // The script makes "started" as its first step, so from here on the install is known to be
  // running when the query is made.
  ASSERT_TRUE(testing::waitUntil([&] { return pathExists(dir.file("started")); }, 4s));

  ProcessResult listed = gate.run(cmd(query, {"-W", "*"}));
  EXPECT_FALSE(pathExists(dir.file("release")));  // the install is still in flight
  // Ends the script's loop. It must come before join(), which would otherwise last until the
  // loop's own limit of 400 rounds.
  writeFile(dir.file("release"), "");
  install.join();
  EXPECT_TRUE(listed.ok());
  EXPECT_EQ(listed.out, "listed\n");
}

// Holds a write lock on a file from another process, as apt does, until
// released; the process calls itself "holder".
class LockHoldingProcess {
 public:
  // Returns only after the child has reported on its lock, so a test can rely on the lock being
  // held. One pipe carries that report to the parent, the other carries the word to let go to the
  // child.
  explicit LockHoldingProcess(const std::string& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "holder");
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0640);
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      // 'y' only if the file was opened and the lock was obtained. F_SETLK does not wait, so a
      // lock held elsewhere gives 'n' at once.
      char c = fd >= 0 && ::fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    // Starts as neither answer, so a read that gets nothing also fails the check for 'y'.
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~LockHoldingProcess() { release(); }
  pid_t pid() const { return pid_; }
  // Wakes the child with one byte, and its exit drops the lock. Waiting for that exit means the
  // lock is free, and the child reaped, when this returns.
  void release() {
    if (pid_ <= 0) return;
    (void)!::write(release_[1], "x", 1);
    ::waitpid(pid_, nullptr, 0);
    ::close(release_[0]);
    ::close(release_[1]);
    // Marks the child as gone, so the destructor does nothing after an explicit release().
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// A host with a harmless apt-get that adds one line to "runs" each time it is started. The short
// poll lets the gate notice a freed lock quickly.
struct LockedHost {
  TempDir dir;
  DirectPrograms direct;
  std::string aptGet = dir.write("apt-get", "#!/bin/sh\necho ran >> " + dir.file("runs") + "\n", 0755);
  PackageGateOptions options{.frontendLock = dir.file("lock-frontend"),
                             .archivesLock = dir.file("archives-lock"),
                             .listsLock = dir.file("lists-lock"),
                             .wait = 10s,
                             .poll = 20ms};
  // Counts the lines of "runs". The text ends in a newline, so split gives one piece too many:
  // "ran\n" gives two pieces, hence one run. With no file, the tool has not run.
  int runs() const {
    if (!pathExists(dir.file("runs"))) return 0;
    return static_cast<int>(split(readFileOrDie(dir.file("runs")), '\n').size()) - 1;
  }
};

TEST(PackageToolGate, WaitsForALockHeldByAnotherProgramThenRuns) {
  LockedHost host;
  PackageToolGate gate(host.direct, monotonicClock(), host.options);
  LockHoldingProcess holder(host.options.frontendLock);
  CapturedOutput out;
  ProcessResult result;
  // On a thread of its own, as run() blocks until the holder below lets go.
  std::thread run([&] { result = gate.run(cmd(host.aptGet, {"install", "-y", "hello"})); });
  // Seeing this message shows that the gate has met the lock. Only then does a count of zero runs
  // say that it held the tool back.
  const bool announced = out.waitForLog("Waiting up to 10s for the dpkg frontend lock " + host.options.frontendLock +
                                        ", held by process " + std::to_string(holder.pid()) +
                                        " (holder), to run apt-get install\n");
  EXPECT_TRUE(announced);
  EXPECT_EQ(host.runs(), 0);
  holder.release();
  run.join();
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(host.runs(), 1);
  int waiting = 0;
  // Adds a bool, so each matching message counts as one.
  for (const auto& m : out.logMessages()) waiting += m.starts_with("Waiting up to");
  EXPECT_EQ(waiting, 1);  // said once, however long it waited
}

// An install needs both the frontend and the archives lock, an update the lists lock. Each case
// holds just one of them and expects the error to name that lock, its path, the bound and the
// holder.
TEST(PackageToolGate, FailsNamingTheLockAndItsHolderAfterTheBound) {
  LockedHost host;
  // Shortens the bound from 10s, so each case fails quickly.
  host.options.wait = 200ms;
  PackageToolGate gate(host.direct, monotonicClock(), host.options);
  struct Case {
    std::vector<std::string> args;
    std::string lockPath;
    std::string what;
  } cases[] = {
      {{"install", "-y", "hello"}, host.options.frontendLock, "the dpkg frontend lock"},
      {{"install", "-y", "hello"}, host.options.archivesLock, "the package archives lock"},
      {{"update"}, host.options.listsLock, "the package lists lock"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so its lock is free again before the next case starts.
    LockHoldingProcess holder(c.lockPath);
    CapturedOutput out;
    ProcessResult r = gate.run(cmd(host.aptGet, c.args));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "could not get " + c.what + " " + c.lockPath + " within 200ms: held by process " +
                                      std::to_string(holder.pid()) + " (holder)");
    // The count covers all passes so far: no case may have started the tool.
    EXPECT_EQ(host.runs(), 0);
  }
  // A lock the run does not need holds nothing up.
  LockHoldingProcess lists(host.options.listsLock);
  // The lists lock is still held here, but an install does not need it and must succeed within the
  // same 200ms bound.
  EXPECT_TRUE(gate.run(cmd(host.aptGet, {"install", "-y", "hello"})).ok());
}

TEST(PackageToolGate, ARunThatMayNotWaitFailsAtOnceAndQuietly) {
  LockedHost host;
  PackageToolGate gate(host.direct, monotonicClock(), host.options);
  LockHoldingProcess holder(host.options.listsLock);
  CapturedOutput out;
  Command c = cmd(host.aptGet, {"update", "-q"});
  // The command's own limit takes the place of the 10s in the options, which would let the gate
  // wait and say so.
  c.lockWait = 0ms;
  ProcessResult r = gate.run(c);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error->message(), HasSubstr("could not get the package lists lock"));
  EXPECT_EQ(out.log(), "");
  EXPECT_EQ(host.runs(), 0);
}

// The racing script fails once with apt's message about a lost lock and leaves a marker file. Its
// second run finds the marker and succeeds.
TEST(PackageToolGate, RunsAgainWhenTheToolLostTheLockToAnotherProgram) {
  LockedHost host;
  PackageToolGate gate(host.direct, monotonicClock(), host.options);
  // The first run meets a lock taken between the gate's look and its start.
  const std::string racing = host.dir.write(
      "racing/apt-get",
      "#!/bin/sh\nif [ ! -e " + host.dir.file("raced") + " ]; then touch " + host.dir.file("raced") +
          "; echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 550 (apt-get)'; exit 100; fi\n"
          "echo installed\n",
      0755);
  ProcessResult r = gate.run(cmd(racing, {"install", "-y", "hello"}));
  EXPECT_TRUE(r.ok());
  // Only the output of the second run is returned; the message of the failed first one is not in
  // it.
  EXPECT_EQ(r.out, "installed\n");

  // Any other failure is the tool's answer, returned at once.
  const std::string failing = host.dir.write("failing/apt-get", "#!/bin/sh\necho 'E: Unable to locate package x'\nexit 100\n", 0755);
  // This script exits with 100 as the racing one did, so the status alone cannot tell the two
  // apart; what the tool printed differs.
  ProcessResult f = gate.run(cmd(failing, {"install", "-y", "x"}));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error->message(), "exit status 100");
}

TEST(PackageLockHolder, NamesTheHolderAndIgnoresFreeOrMissingFiles) {
  TempDir dir;
  EXPECT_FALSE(packageLockHolder(dir.file("missing")).has_value());
  writeFile(dir.file("free"), "");
  EXPECT_FALSE(packageLockHolder(dir.file("free")).has_value());
  // The child creates "held" itself and locks it. It must be another process, because a lock query
  // does not report locks of the process that asks.
  LockHoldingProcess holder(dir.file("held"));
  auto h = packageLockHolder(dir.file("held"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->pid, holder.pid());
  // The name the child gave itself with prctl, not that of the test program it was forked from.
  EXPECT_EQ(h->name, "holder");
}

}  // namespace
}  // namespace halvora
