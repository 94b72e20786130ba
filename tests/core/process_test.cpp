/*
 * Runs real programs through runProcess and checks how they are found, started, captured, limited
 * and reported. Most tests go through shell(), which hands a script to /bin/sh, so a few words of
 * script can bring about an exit status, a signal or a stray grandchild. The lookPath tests build
 * small directory trees and set PATH for a scope. The later tests cover what could outlast or leak
 * into a child: its process group, open pipes, signal settings and descriptors. Several change
 * state of the whole test process, such as PATH or the working directory, and put it back before
 * they end.
 */
#include "core/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::ScopedEnv;
using testing::TempDir;

// Runs the script with /bin/sh -c. Without a timeout given, c.timeout stays empty.
ProcessResult shell(const std::string& script, Command::Capture capture = Command::Capture::Separate,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.capture = capture;
  c.timeout = timeout;
  return runProcess(c);
}

// getline drops the newlines and adds no empty entry for the last one, so "a\nb\n" gives two
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// True once the process is gone or only a zombie waiting for its reaper.
bool processGone(pid_t pid) {
  // Polls for up to two seconds, because a killed process may take a moment to disappear.
  return testing::waitUntil([pid] {
    std::string stat;
    try {
      stat = testing::readFileOrDie("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
      // The stat file cannot be read, which is taken to mean that the process is gone.
      return true;
    }
    // The name stands in parentheses and may itself hold spaces or ')', so the search is for the
    // last one. The state follows after a space: in "41 (sleep) Z 1" it is two characters past the
    // ')'.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }, 2s, 20ms);
}

// In the signal cases $$ is the shell itself, so the program that was started dies of the signal
// and the outcome is Signaled, not an exit status.
TEST(ProcessFailureText, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
    ProcessResult::Outcome outcome;
  } cases[] = {
      {"exit 0", "", ProcessResult::Outcome::Exited},
      {"exit 1", "exit status 1", ProcessResult::Outcome::Exited},
      {"exit 255", "exit status 255", ProcessResult::Outcome::Exited},
      {"kill -TERM $$", "signal: terminated", ProcessResult::Outcome::Signaled},
      {"kill -KILL $$", "signal: killed", ProcessResult::Outcome::Signaled},
      {"kill -INT $$", "signal: interrupt", ProcessResult::Outcome::Signaled},
      {"kill -HUP $$", "signal: hangup", ProcessResult::Outcome::Signaled},
      {"kill -USR1 $$", "signal: user defined signal 1", ProcessResult::Outcome::Signaled},
      {"kill -PIPE $$", "signal: broken pipe", ProcessResult::Outcome::Signaled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = shell(c.script);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_FALSE(r.timedOut);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.exitCode, 0);
    } else {
      // Must hold before the next line reads through the optional, hence an assertion that ends
      // the test.
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->message(), c.error);
    }
  }
}

// Feeds raw wait statuses, with no process involved. The exit code sits in the second byte, so 7
// is 0x0700; a signal number sits in the low bits, with WCOREFLAG added when a core was dumped.
TEST(ProcessFailureText, WaitStatusTexts) {
  EXPECT_EQ(waitStatusText(W_EXITCODE(7, 0)), "exit status 7");
  EXPECT_EQ(waitStatusText(SIGSEGV), "signal: segmentation fault");
  EXPECT_EQ(waitStatusText(SIGABRT | WCOREFLAG), "signal: aborted (core dumped)");
  EXPECT_EQ(waitStatusText(SIGQUIT | WCOREFLAG), "signal: quit (core dumped)");
}

TEST(ProcessFailureText, SignalNames) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {
      {SIGHUP, "hangup"},
      {SIGINT, "interrupt"},
      {SIGQUIT, "quit"},
      {SIGILL, "illegal instruction"},
      {SIGTRAP, "trace/breakpoint trap"},
      {SIGABRT, "aborted"},
      {SIGBUS, "bus error"},
      {SIGFPE, "floating point exception"},
      {SIGKILL, "killed"},
      {SIGUSR1, "user defined signal 1"},
      {SIGSEGV, "segmentation fault"},
      {SIGUSR2, "user defined signal 2"},
      {SIGPIPE, "broken pipe"},
      {SIGALRM, "alarm clock"},
      {SIGTERM, "terminated"},
      {SIGSTKFLT, "stack fault"},
      {SIGCHLD, "child exited"},
      {SIGCONT, "continued"},
      {SIGSTOP, "stopped (signal)"},
      {SIGTSTP, "stopped"},
      {SIGTTIN, "stopped (tty input)"},
      {SIGTTOU, "stopped (tty output)"},
      {SIGURG, "urgent I/O condition"},
      {SIGXCPU, "CPU time limit exceeded"},
      {SIGXFSZ, "file size limit exceeded"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGPROF, "profiling timer expired"},
      {SIGWINCH, "window changed"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSYS, "bad system call"},
      {0, "signal 0"},
      {34, "signal 34"},
      {-1, "signal -1"},
  };
  // Numbers without a name of their own, such as 0, 34 and -1, are expected as "signal" and the
  // number.
  for (const auto& c : cases) EXPECT_EQ(signalName(c.sig), c.name) << c.sig;
}

// A bare name is looked up in PATH and fails with an "exec:" text; a name with a slash goes
// straight to the start and fails with "fork/exec".
TEST(ProcessStart, NotFoundAndUnstartableTexts) {
  TempDir dir;
  std::string plain = dir.write("plain", "#!/bin/sh\necho hi\n", 0644);
  // The script exists and may be executed, but its interpreter does not exist. The kernel reports
  // that as a missing file, so the error looks as if the script were absent.
  std::string badInterpreter = dir.write("bad", "#!/nonexistent/interpreter\n", 0755);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"halvora-no-such-program", "exec: \"halvora-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/x/y", "fork/exec /nonexistent/x/y: no such file or directory"},
      {plain, "fork/exec " + plain + ": permission denied"},
      {badInterpreter, "fork/exec " + badInterpreter + ": no such file or directory"},
      {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Command cmd;
    cmd.program = c.program;
    ProcessResult r = runProcess(cmd);
    // A program that never started is told apart from one that ran and failed.
    EXPECT_EQ(r.outcome, ProcessResult::Outcome::StartFailed);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
  }
}

TEST(ProcessStart, FindsProgramsThroughPath) {
  FakePrograms fakes;
  fakes.addRecording("halvora-echo", "done\n");
  Command c;
  c.program = "halvora-echo";
  // A shell would split, drop or expand each of these, so they show that no shell stands in
  // between.
  c.args = {"a b", "", "$HOME", "*"};
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.out, "done\n");
  // Arguments pass unsplit and unexpanded, empty ones included.
  EXPECT_EQ(fakes.calls("halvora-echo"),
            (std::vector<std::vector<std::string>>{{"a b", "", "$HOME", "*"}}));

  // argv[0] is the name as given, not the path found.
  Command self;
  // cat prints its own command line, in which each argument ends with a NUL byte.
  self.program = "cat";
  self.args = {"/proc/self/cmdline"};
  ProcessResult cmdline = runProcess(self);
  ASSERT_TRUE(cmdline.ok());
  // The length is given because a plain C string would end at the first NUL: "cat" and its NUL are
  // 4 bytes, the path and its NUL 19, together 23.
  EXPECT_EQ(cmdline.out, std::string("cat\0/proc/self/cmdline\0", 23));
}

// Four directories hold something called tool, but the first two entries cannot be run. The third
// must win over the fourth because it comes earlier in PATH.
TEST(LookPath, SearchOrderAndSkippedEntries) {
  TempDir root;
  root.write("first/tool", "#!/bin/sh\n", 0644);          // not executable: skipped
  root.write("second/tool/keep", "", 0644);                // a directory named tool: skipped
  std::string third = root.write("third/tool", "#!/bin/sh\n", 0755);
  root.write("fourth/tool", "#!/bin/sh\n", 0755);
  std::string dirs = root.file("first") + ":" + root.file("second") + ":" + root.file("third") + ":" +
                     root.file("fourth");
  {
    ScopedEnv path("PATH", dirs);
    auto found = lookPath("tool");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, third);
    auto missing = lookPath("other");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "exec: \"other\": executable file not found in $PATH");
  }
  {
    ScopedEnv path("PATH", "");
    EXPECT_FALSE(lookPath("sh")) << "an empty PATH has no directories";
  }
  {
    ScopedEnv path("PATH");
    EXPECT_FALSE(lookPath("sh"));
  }
}

// The search path comes from the environment the caller gives, not the
// process's.
TEST(LookPath, SearchesThePathOfTheGivenEnvironment) {
  TempDir root;
  std::string tool = root.write("bin/halvora-test-tool", "#!/bin/sh\n", 0755);
  // An environment of its own, holding nothing but PATH, so a result can only come from there.
  MapEnvironment given({{"PATH", root.file("bin")}});
  auto found = lookPath("halvora-test-tool", given);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, tool);
  EXPECT_FALSE(lookPath("halvora-test-tool")) << "the process's PATH does not hold it";
  EXPECT_FALSE(lookPath("sh", MapEnvironment({}))) << "no PATH, no directories";
}

TEST(LookPath, EmptyElementMeansCurrentDirectory) {
  TempDir root;
  root.write("tool", "#!/bin/sh\necho from-cwd\n", 0755);
  // Kept so the directory can be restored at the end: chdir acts on the whole process and would
  // affect later tests.
  auto cwd = workingDirectory();
  ASSERT_TRUE(cwd);
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  {
    // The empty element lies between the two colons. The entry before it does not exist, so the
    // search has to go on to it.
    ScopedEnv path("PATH", "/nonexistent::/usr/bin");
    auto found = lookPath("tool");
    ASSERT_TRUE(found) << found.error().message();
    // The result keeps a "./" in front, so it counts as a path with a slash and is not searched
    // for again.
    EXPECT_EQ(*found, "./tool");
    Command c;
    c.program = "tool";
    ProcessResult r = runProcess(c);
    EXPECT_EQ(r.out, "from-cwd\n");
  }
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
}

TEST(LookPath, NamesWithSlashAreCheckedAsTheyAre) {
  TempDir root;
  // An empty file will do, as lookPath looks at the file without running it.
  std::string exe = root.write("exe", "", 0755);
  std::string plain = root.write("plain", "", 0644);
  EXPECT_EQ(lookPath(exe).value_or(""), exe);
  ASSERT_FALSE(lookPath(plain));
  EXPECT_EQ(lookPath(plain).error().message(), "exec: \"" + plain + "\": permission denied");
  ASSERT_FALSE(lookPath(root.file("none")));
  // A missing file names the stat call that failed, while the file without execute permission
  // above gives only the reason.
  EXPECT_EQ(lookPath(root.file("none")).error().message(),
            "exec: \"" + root.file("none") + "\": stat " + root.file("none") + ": no such file or directory");
}

TEST(ProcessCapture, Modes) {
  // Writes to the two streams in turn, so both the split and the order can be checked.
  const std::string script = "echo a; echo b >&2; echo c; echo d >&2";
  ProcessResult separate = shell(script, Command::Capture::Separate);
  EXPECT_EQ(separate.out, "a\nc\n");
  EXPECT_EQ(separate.err, "b\nd\n");

  ProcessResult combined = shell(script, Command::Capture::Combined);
  EXPECT_EQ(combined.out, "a\nb\nc\nd\n") << "one pipe keeps the order of writes";
  EXPECT_EQ(combined.err, "");

  // Nothing written to stderr is kept in this mode, and the failure is still reported from the
  // exit status.
  ProcessResult stdoutOnly = shell(script + "; exit 3", Command::Capture::Stdout);
  EXPECT_EQ(stdoutOnly.out, "a\nc\n");
  EXPECT_EQ(stdoutOnly.err, "");
  ASSERT_TRUE(stdoutOnly.error.has_value());
  EXPECT_EQ(stdoutOnly.error->message(), "exit status 3");
}

// readlink shows what descriptor 0 is. cat then meets the end of input at once, so "end" follows;
// with an inherited terminal it would wait for input.
TEST(ProcessCapture, StdinIsEmptyDevNull) {
  ProcessResult r = shell("readlink /proc/self/fd/0; cat; echo end");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "/dev/null\nend\n");
}

TEST(ProcessCapture, LargeOutputOnBothStreams) {
  // stderr first: a reader that drains stdout to its end before stderr
  // would deadlock here.
  const std::string script =
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o; "
      "head -c 1500000 /dev/zero | tr '\\0' e >&2";
  // Far more than a pipe holds, so the script can finish only if both pipes are emptied as it
  // writes.
  ProcessResult r = shell(script, Command::Capture::Separate, 120s);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, std::string(2000000, 'o'));
  // The first and third part of the script together: 3,000,000 + 1,500,000 bytes. With the
  // 2,000,000 of stdout, the combined run below has 6,500,000.
  EXPECT_EQ(r.err, std::string(4500000, 'e'));

  ProcessResult combined = shell(script, Command::Capture::Combined, 120s);
  ASSERT_TRUE(combined.ok());
  EXPECT_EQ(combined.out.size(), 6500000u);
}

TEST(ProcessCapture, OutputBeyondTheBoundKillsTheGroup) {
  Command c;
  c.program = "/bin/sh";
  // The grandchild would print for ever; the whole group goes.
  c.args = {"-c", "yes x & wait"};
  // yes prints without end, so this bound and not the end of the program stops the run. No timeout
  // is set.
  c.maxOutputBytes = 100000;
  ProcessResult r = runProcess(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "output larger than 100000 bytes");
  EXPECT_EQ(r.out.size(), 100000u) << "what fits is kept";
  EXPECT_FALSE(r.timedOut);

  // The same Command with the same bound of 100000, now met exactly: only output beyond it is an
  // error.
  c.args = {"-c", "head -c 100000 /dev/zero"};
  EXPECT_TRUE(runProcess(c).ok()) << "exactly the bound is fine";
}

TEST(ProcessEnvironment, AddsAndReplacesEntries) {
  ScopedEnv existing("HALVORA_PROC_A", "old");
  ScopedEnv inherited("HALVORA_PROC_KEEP", "kept");
  Command c;
  c.program = "/bin/sh";
  // The second command counts the entries for HALVORA_PROC_A. One means that the old value was
  // replaced, not kept beside the new one.
  c.args = {"-c", "echo \"$HALVORA_PROC_A|$HALVORA_PROC_B|$HALVORA_PROC_KEEP\"; env | grep -c '^HALVORA_PROC_A='"};
  // An entry is split at its first '=', so HALVORA_PROC_B gets the value "x=y".
  c.env = {"HALVORA_PROC_A=new", "HALVORA_PROC_B=x=y"};
  ProcessResult r = runProcess(c);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "new|x=y|kept\n1\n");
}

TEST(ProcessTimeout, KillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The shell prints the pid of its background sleep before it waits, so the pid is in the output
  // although the shell is killed.
  ProcessResult r = shell("sleep 1000 & echo $!; wait", Command::Capture::Separate, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.outcome, ProcessResult::Outcome::Signaled);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "signal: killed");
  // Wide enough for a slow machine, yet far below the 1000 seconds that the sleep would take.
  EXPECT_LT(took, 30s);
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  pid_t grandchild = std::stoi(out[0]);
  // The sleep is not a direct child of this process, so it is gone only if the kill reached the
  // whole group.
  EXPECT_TRUE(processGone(grandchild)) << "grandchild " << grandchild << " survived";
}

// The shell sends its output elsewhere, so both pipes reach their end at once while it lives on.
// The limit must therefore also hold while the runner waits for the exit, not just while it reads.
TEST(ProcessTimeout, ChildThatClosedItsPipesIsStillLimited) {
  ProcessResult r = shell("exec >/dev/null 2>&1; sleep 1000", Command::Capture::Separate, 200ms);
  EXPECT_TRUE(r.timedOut);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "signal: killed");
}

// setsid moves the first sleep into a session and group of its own, out of reach of the group
// kill, and it keeps the pipe open. A runner that read until the end of the pipe would hang for 60
// seconds.
TEST(ProcessTimeout, EscapedGrandchildHoldingThePipeDoesNotHang) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = shell("setsid sleep 60 & echo $!; sleep 60", Command::Capture::Separate, 200ms);
  auto took = std::chrono::steady_clock::now() - start;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 1u);
  // Taken before the checks that follow, so the sleep that got away is killed even if one of them
  // fails.
  pid_t escaped = std::stoi(out[0]);
  ::kill(escaped, SIGKILL);  // started by this test; not in the child's group
  EXPECT_TRUE(r.timedOut);
  // value_or gives an empty Error when there is none, so a missing error fails the comparison
  // instead of being read through an empty optional.
  EXPECT_EQ(r.error.value_or(Error()).message(), "signal: killed");
  EXPECT_LT(took, 30s);
}

TEST(ProcessTimeout, FastProgramIsNotMarked) {
  ProcessResult r = shell("echo quick", Command::Capture::Separate, 60s);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "quick\n");
}

// A steady clock that moves an hour at every look.
class LeapingClock final : public Clock {
 public:
  // The first look gives one hour, the second two, and so on. The mutex lets several threads share
  // the clock.
  Instant now() override {
    std::lock_guard lock(mu_);
    now_ += 1h;
    return now_;
  }
  // Returns at once without sleeping or moving the time.
  bool sleepUntil(Instant, std::stop_token) override { return true; }

 private:
  std::mutex mu_;
  Instant now_{};
};

// The time limit is measured on the runner's clock: on one where an hour
// passes at every look, a ten-minute limit is over at once.
TEST(ProcessTimeout, MeasuredOnTheGivenClock) {
  LeapingClock clock;
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "sleep 1000"};
  // If the limit is counted from a look at 1h, it ends at 1h10min, and the next look already reads
  // 2h. On a real clock the test would last ten minutes.
  c.timeout = 10min;
  ProcessResult r = runProcess(c, clock);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.error.value_or(Error()).message(), "signal: killed");
}

// Gives this process an ignored SIGPIPE, blocked signals and open descriptors, all of which a
// plain fork and exec would pass on, then looks from inside children at what arrived.
TEST(ProcessIsolation, SignalDispositionsMaskAndDescriptorsDoNotLeak) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  // Holds the old mask so that it can be put back; only SIGINT and SIGTERM are added to it.
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  // A second copy at a high number, which also lacks the close-on-exec flag, so closing only the
  // low descriptors would not be enough.
  ASSERT_EQ(::dup2(leaked, 200), 200);

  Command status;
  status.program = "/bin/cat";
  status.args = {"/proc/self/status"};
  ProcessResult r = runProcess(status);
  Command fds;
  fds.program = "/bin/ls";
  fds.args = {"-1", "/proc/self/fd"};
  ProcessResult listing = runProcess(fds);
  // Field 5 of the stat line is the process group; echo adds the shell's own pid to compare it
  // with.
  ProcessResult group = shell("cut -d' ' -f5 /proc/$$/stat; echo $$");

  ::close(200);
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);

  // The checks start only after the signal state and descriptors are restored, so a failing
  // assertion cannot leave them changed for later tests.
  ASSERT_TRUE(r.ok());
  std::string sigIgn, sigBlk;
  for (const auto& l : lines(r.out)) {
    if (l.rfind("SigIgn:", 0) == 0) sigIgn = l.substr(7);
    if (l.rfind("SigBlk:", 0) == 0) sigBlk = l.substr(7);
  }
  // The kernel prints the mask in hexadecimal, with signal n at bit n - 1. SIGPIPE is 13 on Linux,
  // so the bit tested is 0x1000.
  unsigned long long ignored = std::stoull(sigIgn, nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the child";
  // The whole mask must be empty, not just the two signals blocked above.
  EXPECT_EQ(std::stoull(sigBlk, nullptr, 16), 0u) << "signal mask inherited";

  ASSERT_TRUE(listing.ok());
  auto fdLines = lines(listing.out);
  // A set, as the order in which ls lists the descriptors does not matter.
  std::set<std::string> openFds(fdLines.begin(), fdLines.end());
  // 0-2 plus the descriptor ls itself uses for the directory.
  EXPECT_EQ(openFds, (std::set<std::string>{"0", "1", "2", "3"}));

  auto g = lines(group.out);
  // Both lines must be there before they are indexed.
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0], g[1]) << "child leads its own process group";
}

// 120 runs from eight threads, each with its own token. Output or a status that reached the wrong
// run would not match.
TEST(ProcessConcurrency, ManyThreadsRunProgramsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it; failures is shared by reference and atomic, as all
    // threads add to it.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        std::string token = std::to_string(t) + "-" + std::to_string(i);
        Command c;
        c.program = "sh";
        // With sh -c, the first argument after the script becomes $0 and the next $1. For t = 3
        // and i = 7 the token is "3-7" and the exit status 7 % 3 = 1.
        c.args = {"-c", "echo \"$0\"; echo \"$0\" >&2; exit $1", token, std::to_string(i % 3)};
        ProcessResult r = runProcess(c);
        // Both streams must hold just this run's token. For i % 3 == 0 the run must succeed,
        // otherwise the error must name the status asked for; checking r.error first keeps an
        // empty one from being read.
        bool good = r.out == token + "\n" && r.err == token + "\n" &&
                    (i % 3 == 0 ? r.ok() : r.error && r.error->message() == "exit status " + std::to_string(i % 3));
        if (!good) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace halvora
