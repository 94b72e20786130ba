/*
 * Runs whole scans against fake programs and checks what each one leaves behind. performScan first
 * asks pgrep for a running scanner, then starts clamscan directly in a container or through bash
 * on a host, and turns exit status and output into a result plus an optional error. The tests then
 * look at the result, the history, the recorded metrics and the log. The fixture's section_,
 * context_ and programs_ have to be set before the step that uses them, and a module must be kept
 * in a variable when its history is read afterwards.
 */
#include <unistd.h>

#include <future>
#include <thread>

#include "clamav_fixture.h"

namespace halvora::clamav {
namespace {

class ClamAVScanTest : public ClamAVTest {
 protected:
  // The scanner (run directly: the fixture is a container) answers with
  // this outcome.
  void scanner(std::function<ProcessResult(const Command&)> handler) { programs_.on("clamscan", std::move(handler)); }
  void scanner(int status, const std::string& out, const std::string& err = "") {
    programs_.answer("clamscan", out, status, err);
  }
};

// A time limit gives the text "signal: killed" whatever sig is; otherwise the text names the
// signal, so SIGSEGV gives "signal: segmentation fault".
ProcessResult killedBy(int sig, bool timedOut) {
  ProcessResult r;
  r.outcome = ProcessResult::Outcome::Signaled;
  r.signal = sig;
  r.timedOut = timedOut;
  r.error = Error(timedOut ? "signal: killed" : "signal: " + signalName(sig));
  return r;
}

TEST_F(ClamAVScanTest, OutcomeTable) {
  // Exit codes 0 and 1 are normal ends and the only ones stored. Code 2 depends on the output: a
  // problem such as "Permission Denied" on stderr or "Can't open file" on stdout makes it an
  // error, anything else only a warning with no returned error, whose detections still count. In
  // an error, errorMessage adds the trimmed stderr to the status, while the returned error carries
  // the status alone: "exit status 40: Unknown option" against "exit status 40".
  struct Case {
    std::string name;
    std::function<ProcessResult(const Command&)> run;
    std::string status;
    std::string errorMessage;
    std::string error;  // returned error, "" for none
    int64_t infected;
    bool stored;
  } cases[] = {
      {"clean", [](const Command& c) { return testing::exitedWith(c, 0, ""); }, "completed", "", "", 0, true},
      {"infected",
       [](const Command& c) { return testing::exitedWith(c, 1, "/srv/x: Eicar-Test-Signature FOUND\n"); },
       "completed_with_infections", "", "", 1, true},
      {"code 2 without error words",
       [](const Command& c) { return testing::exitedWith(c, 2, "/srv/y: Z FOUND\n", "LibClamAV Warning: odd\n"); },
       "completed_with_warnings", "clamscan exited with code 2 without error output", "", 1, false},
      {"code 2 with nothing at all", [](const Command& c) { return testing::exitedWith(c, 2, ""); },
       "completed_with_warnings", "clamscan exited with code 2 without error output", "", 0, false},
      {"code 2 permission problem",
       [](const Command& c) { return testing::exitedWith(c, 2, "", "  /root/x: Permission Denied. ERROR\n"); },
       "error", "exit status 2: /root/x: Permission Denied. ERROR", "exit status 2", 0, false},
      {"code 2 error word in stdout",
       [](const Command& c) { return testing::exitedWith(c, 2, "/srv/z: Can't open file\n"); }, "error",
       "exit status 2", "exit status 2", 0, false},
      {"other status", [](const Command& c) { return testing::exitedWith(c, 40, "", "Unknown option\n"); }, "error",
       "exit status 40: Unknown option", "exit status 40", 0, false},
      {"time limit", [](const Command&) { return killedBy(SIGKILL, true); }, "error", "signal: killed",
       "signal: killed", 0, false},
      {"signal", [](const Command&) { return killedBy(SIGSEGV, false); }, "error", "signal: segmentation fault",
       "signal: segmentation fault", 0, false},
      {"time limit after a clean exit",
       [](const Command& c) {
         // The exit status says success, but the error set on the run takes precedence, so a scan
         // cut off by its limit is never reported as completed.
         auto r = testing::exitedWith(c, 0, "");
         r.timedOut = true;
         r.error = Error("signal: killed");
         return r;
       },
       "error", "signal: killed", "signal: killed", 0, false},
      {"output beyond the bound",
       [](const Command& c) {
         // Status 1 and a FOUND line would normally mean one infected file. With an error on the
         // run the count stays 0, as the captured output is incomplete.
         auto r = testing::exitedWith(c, 1, "/srv/x: X FOUND\n");
         r.error = Error("output larger than 16777216 bytes");
         return r;
       },
       "error", "output larger than 16777216 bytes", "output larger than 16777216 bytes", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanner(c.run);
    // A new module starts with an empty history, so the stored count below belongs to this case
    // alone. The metrics records live in the fixture and have to be cleared by hand.
    auto m = module();
    scans_.clear();
    auto outcome = m.scans().performScan({"/srv"}, "on-demand");
    EXPECT_EQ(outcome.result.Status, c.status);
    EXPECT_EQ(outcome.result.ErrorMessage, c.errorMessage);
    EXPECT_EQ(outcome.result.InfectedFiles, c.infected);
    EXPECT_EQ(outcome.result.ScanType, "on-demand");
    // Nothing advances clock_ during the scan, so start and end are the same moment.
    EXPECT_EQ(outcome.result.Duration, "0s");
    EXPECT_EQ(outcome.result.Timestamp, clock_.localTime());
    EXPECT_EQ(outcome.error.has_value() ? outcome.error->message() : "", c.error);
    EXPECT_EQ(m.history().recentScanResults().size(), c.stored ? 1u : 0u);
    EXPECT_EQ(scans(), (std::vector<Recorded>{{"", "host-a", c.status, "on-demand"}})) << "metrics for every run";
  }
}

TEST_F(ClamAVScanTest, CleanScanResultAndLog) {
  scanner(0, "");
  auto m = module();
  auto outcome = m.scans().performScan({"/srv", "/home"}, "on-demand");
  ASSERT_FALSE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.ScannedFiles, 0);
  EXPECT_FALSE(outcome.result.ThreatsList.has_value());
  // A scan without detections yields a null list rather than an empty one, and readers of the
  // record have to expect that.
  const Value v = toValue(outcome.result);
  EXPECT_TRUE(v.asRecord().field("ThreatsList")->isNull());
  EXPECT_TRUE(v.asRecord().isEmpty(7)) << "error_message is left out";

  // -x makes pgrep match the whole process name, so a program whose name merely contains
  // "clamscan" does not block the scan.
  EXPECT_EQ(calls("pgrep"), (Calls{{"-x", "clamscan"}}));
  auto scan = programs_.calls("clamscan").at(0);
  ASSERT_TRUE(scan.timeout.has_value());
  EXPECT_EQ(*scan.timeout, std::chrono::seconds(3600));
  // The streams are kept apart because detections are read from stdout, while stderr supplies the
  // text of an error message.
  EXPECT_EQ(scan.capture, Command::Capture::Separate);
  EXPECT_EQ(scan.maxOutputBytes, kMaxScanOutputBytes);
  EXPECT_EQ(scan.args, (std::vector<std::string>{"--no-summary", "--infected", "--recursive", "--max-filesize=50M",
                                                 "--exclude=^/proc(/|$)", "--exclude-dir=^/proc(/|$)",
                                                 "--exclude=^/sys(/|$)", "--exclude-dir=^/sys(/|$)",
                                                 "--exclude=^/dev(/|$)", "--exclude-dir=^/dev(/|$)",
                                                 "--exclude=^/tmp(/|$)", "--exclude-dir=^/tmp(/|$)", "/srv",
                                                 "/home"}));
  EXPECT_TRUE(logged("ClamAV on-demand scan starting; paths=[/srv /home]"));
  EXPECT_TRUE(logged("Running in Docker - using container resource limits"));
  EXPECT_TRUE(logged("ClamAV on-demand scan completed successfully; scanned=0 infected=0"));
  EXPECT_TRUE(logged("ClamAV stored scan result; now have 1 results in memory"));
  EXPECT_TRUE(logged("Recorded clean ClamAV scan in metrics (scan_type=on-demand, status=completed)"));
}

TEST_F(ClamAVScanTest, ConfiguredExclusionsAndTimeLimit) {
  ClamAVConfig config = section_;
  // The first entry is cleaned to /var/log and the second adds nothing, so one pair of options
  // remains. With no scan paths given, the argument list ends after that pair.
  config.ExcludePaths = {"/var//log/", "."};
  config.ScanTimeout = 7;
  section_ = config;
  scanner(0, "");
  (void)module().scans().performScan({}, "on-demand");
  auto scan = programs_.calls("clamscan").at(0);
  EXPECT_EQ(*scan.timeout, std::chrono::seconds(7));
  EXPECT_EQ(scan.args, (std::vector<std::string>{"--no-summary", "--infected", "--recursive", "--max-filesize=50M",
                                                 "--exclude=^/var/log(/|$)", "--exclude-dir=^/var/log(/|$)"}));

  // An empty list and a negative limit count as not configured, and the defaults take their place.
  // An empty list therefore does not switch the exclusions off.
  config.ExcludePaths = {};
  config.ScanTimeout = -1;
  section_ = config;
  ClamAVModule m = module();
  EXPECT_EQ(m.scans().getExcludePaths(), defaultExcludePaths());
  EXPECT_EQ(m.scans().getScanTimeout(), 3600);
}

TEST_F(ClamAVScanTest, DetectionsAreCountedInTheMetrics) {
  scanner(1, "/srv/a: Eicar-Test-Signature FOUND\n/srv/b: Win.Test.X FOUND\n");
  auto outcome = module().scans().performScan({"/srv"}, "on-demand");
  ASSERT_TRUE(outcome.result.ThreatsList.has_value());
  EXPECT_EQ(outcome.result.ScannedFiles, 2);
  EXPECT_EQ(threats(), (std::vector<Recorded>{{"", "host-a", "Eicar-Test-Signature", "on-demand"},
                                              {"", "host-a", "Win.Test.X", "on-demand"}}));
  EXPECT_TRUE(logged("ClamAV on-demand scan detected infected files"));
  EXPECT_TRUE(logged("Recorded 2 ClamAV threats in metrics (scan_type=on-demand, status=completed_with_infections)"));
}

TEST_F(ClamAVScanTest, UnreadableHostNameIsRecordedEmpty) {
  // A failing host name lookup must not cost the scan or its metrics; the record just carries an
  // empty name.
  context_.hostname = []() -> Result<std::string> { return fail("uname failed"); };
  scanner(0, "");
  (void)module().scans().performScan({"/"}, "on-demand");
  EXPECT_EQ(scans(), (std::vector<Recorded>{{"", "", "completed", "on-demand"}}));
}

TEST_F(ClamAVScanTest, RunningScannerSkipsTheScan) {
  // Any pid printed by pgrep means a scanner is at work. The scan then ends before clamscan is
  // started: no duration, no metrics and no history entry, only a "skipped" result together with
  // an error.
  programs_.answer("pgrep", "4242\n4243\n");
  scanner(0, "");
  auto m = module();
  auto outcome = m.scans().performScan({"/"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->message(), "another ClamAV scan is already in progress");
  EXPECT_EQ(outcome.result.Status, "skipped");
  EXPECT_EQ(outcome.result.ErrorMessage, "Another ClamAV scan is already in progress");
  EXPECT_EQ(outcome.result.Duration, "");
  EXPECT_TRUE(programs_.calls("clamscan").empty());
  EXPECT_TRUE(scans().empty());
  EXPECT_TRUE(m.history().recentScanResults().empty());
  EXPECT_NE(output_.log().find("Found running clamscan process(es): 4242\n4243\n"), std::string::npos);
  EXPECT_TRUE(logged("ClamAV on-demand scan skipped: another scan is already in progress"));

  // pgrep printing nothing, or failing, means no scanner.
  programs_.answer("pgrep", "  \n");
  EXPECT_FALSE(module().scans().isScanInProgress());
}

TEST_F(ClamAVScanTest, MissingScannerIsAnError) {
  // No answer was set up for clamscan, so starting it fails as it would on a machine without the
  // scanner.
  auto outcome = module().scans().performScan({"/"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_EQ(outcome.result.ErrorMessage, "exec: \"clamscan\": executable file not found in $PATH");
  EXPECT_TRUE(logged("ClamAV on-demand scan stdout (error case): <empty>"));
}

TEST_F(ClamAVScanTest, EleventhStoredResultPushesOutTheFirst) {
  scanner(0, "");
  auto m = module();
  for (int i = 0; i < 11; ++i) {
    // The clock moves before each scan, so the eleven results are stamped 1'700'000'001 to
    // 1'700'000'011. The history holds ten, so the first is dropped and the front is the one
    // ending in 002.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_FALSE(m.scans().performScan({"/"}, "on-demand").error.has_value());
  }
  auto results = m.history().recentScanResults();
  ASSERT_EQ(results.size(), 10u);
  EXPECT_EQ(results.front().Timestamp.seconds, 1'700'000'002);
  EXPECT_EQ(results.back().Timestamp.seconds, 1'700'000'011);
  EXPECT_TRUE(logged("ClamAV stored scan result; now have 10 results in memory"));
}

// The result lock is not held while the scanner runs: collections and other
// scans' bookkeeping go on meanwhile.
TEST_F(ClamAVScanTest, CollectionDoesNotWaitForARunningScan) {
  std::promise<void> entered, release;
  // A std::function needs a copyable callable. A plain future cannot be copied into the lambda,
  // but a shared one can.
  auto releaseFuture = release.get_future().share();
  scanner([&entered, releaseFuture](const Command& c) {
    // A promise can be set only once, so this handler may run for a single scan.
    entered.set_value();
    releaseFuture.wait();
    return testing::exitedWith(c, 0, "");
  });
  auto m = module();
  std::thread scan([&m] { (void)m.scans().performScan({"/"}, "on-demand"); });
  // Waits until the scan is inside the scanner; otherwise the collection could finish before the
  // scan began and prove nothing.
  entered.get_future().wait();
  auto collected = std::async(std::launch::async, [&m] { return m.CollectModuleData(); });
  // The outcome is kept and checked only after the join. A fatal assertion here would return with
  // the scanner still blocked and the thread still joinable, which ends the whole test program.
  const bool done = collected.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  scan.join();
  EXPECT_TRUE(done) << "module data waited for the scan";
  EXPECT_EQ(m.history().recentScanResults().size(), 1u);
}

// The fixture's environment file alone marks a container, so it is removed first. After that the
// cgroup file decides: a /docker/ path counts as a container, a plain system slice does not.
TEST_F(ClamAVScanTest, ContainerDetection) {
  ::unlink(options_.container.dockerEnvFile.c_str());
  EXPECT_FALSE(module().scans().isRunningInDocker()) << "no cgroup file";
  host_.write("cgroup", "0::/system.slice/agent.service\n");
  EXPECT_FALSE(module().scans().isRunningInDocker());
  host_.write("cgroup", "12:pids:/docker/0123abcd\n");
  EXPECT_TRUE(module().scans().isRunningInDocker());
}

TEST_F(ClamAVScanTest, OnAHostTheScannerRunsThroughTheThrottledShellLine) {
  ::unlink(options_.container.dockerEnvFile.c_str());
  programs_.answer("bash", "");
  (void)module().scans().performScan({"/srv/it's here"}, "on-demand");
  ASSERT_EQ(programs_.calls("bash").size(), 1u);
  auto args = calls("bash")[0];
  // The script is fixed; the scanner's arguments are the shell's own.
  std::vector<std::string> want = {"-c", R"((clamscan "$@" & pid=$!; cpulimit -p "$pid" -l 20; wait "$pid"; exit $?))",
                                   "clamscan"};
  // The path holds a quote and a blank yet is expected as one unchanged element, since it reaches
  // bash as an argument and is not quoted into the script.
  for (const auto& a : scanArguments(defaultExcludePaths(), {"/srv/it's here"})) want.push_back(a);
  EXPECT_EQ(args, want);
  EXPECT_TRUE(logged("Running on bare metal - using cpulimit with proper process management"));
  EXPECT_TRUE(logged("ClamAV shell script: " + args[1]));
}

}  // namespace
}  // namespace halvora::clamav
