/*
 * Runs startCron on a fake clock and checks what is scheduled, when it runs and what is logged;
 * the log collection and install check jobs are called directly. setupFor ties a registry,
 * settings, the clock and a Counters object into one CronSetup whose callbacks count their calls.
 * The timed tests first wait until a thread sleeps for the expected deadline, then move the clock,
 * then poll in real time for the effect. Moving the clock before the first sleeper is there could
 * shift its deadline and leave the test waiting. Where a scheduler was started, it is stopped
 * before the log is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "agent/cron/splay.h"
#include "agent/runtime/jobs.h"
#include "agent/runtime/start_cron.h"
#include "core/environment.h"
#include "core/timefmt.h"
#include "interfaces/log_shipper.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::FakeClock;

// The common starting point: tests change single fields through settings.config() before they
// start the scheduler. Logs are not switched on here, so a test of log collection has to do that
// itself.
SettingsService defaults() {
  Config c;
  c.Server.Updates = "@every 10m";
  c.ClamAV.Enabled = true;
  c.ClamAV.ScanSchedule = "@daily";
  c.ClamAV.DatabaseUpdateSchedule = "@daily";
  c.ClamAV.ScanPaths = {"/"};
  c.Metrics.Enabled = true;
  c.Metrics.SubmitToServer = true;
  c.Metrics.SubmitInterval = "@every 60s";
  return SettingsService(c, "/nonexistent/halvora_agent.yaml");
}

// Records the scans the jobs ask for.
class FakeClamAV : public ModuleInterface {
 public:
  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override { return {}; }
  // The table holds "scan" alone. A database update job therefore reaches this module and fails
  // with "command 'updateDatabase' not found", which the first test uses as proof that the job
  // ran.
  std::optional<CommandTable> GetCommands() override {
    return CommandTable{{"scan", [this](const ValueMap& args) -> Result<Value> {
                           std::lock_guard lock(mu);
                           scans.push_back(args);
                           return Value();
                         }}};
  }
  Result<Value> GetCurrentState() override { return Value(); }
  std::string GetName() const override { return "clamav"; }
  Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value&) override {
    return std::optional<ReconciliationResult>();
  }
  Status ValidateDesiredState(const Value&) override { return {}; }
  // Takes the lock because tests poll this while a job may be adding a scan. Tests index scans
  // directly only after the awaited scan was counted and no other is due, or after the scheduler
  // was stopped.
  size_t scanCount() {
    std::lock_guard lock(mu);
    return scans.size();
  }

  std::mutex mu;
  std::vector<ValueMap> scans;
};

// The counts are atomic because tests poll them while jobs may be raising them. fatal is a plain
// value and is read only after startCron has returned.
struct Counters {
  std::atomic<int> exchanges{0}, submissions{0};
  std::optional<std::string> fatal;
};

// The callbacks keep n by reference, so the Counters object must outlive the scheduler; tests
// declare it first. The default stop token has no source behind it and can never ask for a stop.
CronSetup setupFor(Registry& r, const SettingsService& s, FakeClock& clock, Counters& n, int jitter = 0,
                   std::stop_token stop = {}) {
  // The values are given by position and must follow the field order of CronSetup. The two
  // counting callbacks raise their count and report success in one step: the first call turns 0
  // into 1, and 1 > 0 is true.
  return CronSetup{r,
                   s,
                   clock,
                   [&n] { return ++n.exchanges > 0; },
                   [&n] { return ++n.submissions > 0; },
                   [jitter] { return jitter; },
                   [&n](const Error& e) { n.fatal = e.message(); },
                   std::move(stop)};
}

TEST(StartCron, DefaultsScheduleExchangeClamAVAndMetrics) {
  // 07:00 UTC leaves 17 hours to midnight, so the short steps below stay clear of the daily jobs.
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 7h;
  FakeClock clock(start);
  Registry registry;
  auto clamav = std::make_unique<FakeClamAV>();
  // The plain pointer is taken before the registry becomes the owner; it stays valid as long as
  // the registry keeps the module.
  FakeClamAV* scans = clamav.get();
  registry.registerModules(std::move(clamav));
  SettingsService settings = defaults();
  Counters n;
  CapturedOutput out;
  auto scheduler = startCron(setupFor(registry, settings, clock, n));
  ASSERT_NE(scheduler, nullptr);
  EXPECT_EQ(n.exchanges, 1) << "one exchange runs before anything is scheduled";

  // Without this wait the clock could move before the initial scan has set its deadline, and the
  // scan would then be due later than the test expects.
  clock.waitForDeadline(start + 10s);
  clock.advance(10s);
  EXPECT_TRUE(testing::waitUntil([&] { return scans->scanCount() == 1; }));
  // An ASSERT, because the next line indexes the vector and must not run when it is empty.
  ASSERT_EQ(scans->scanCount(), 1u) << "the initial scan, 10 seconds after start";
  EXPECT_EQ(scans->scans[0], (ValueMap{{"paths", Value::strings({"/"})}}));

  // 10 s + 50 s brings the clock to 60 s after the start, the first slot of "@every 60s".
  clock.advance(50s);
  EXPECT_TRUE(testing::waitUntil([&] { return n.submissions == 1; }));
  EXPECT_EQ(n.submissions, 1) << "metrics one minute after start";
  clock.advance(9min);
  EXPECT_TRUE(testing::waitUntil([&] { return n.exchanges == 2; }));
  EXPECT_EQ(n.exchanges, 2) << "the exchange every ten minutes";
  // The clock stands at 07:10 and goes to 00:10 on the 17th. Exchanges and submissions fall due
  // many times on the way, so their counts are not checked after this jump.
  clock.advance(17h);  // to midnight: the daily scan
  EXPECT_TRUE(testing::waitUntil([&] { return scans->scanCount() == 2; }));
  scheduler->stop();
  // Counted again after the stop, so that a surplus scan following the second one would show.
  EXPECT_EQ(scans->scanCount(), 2u);
  std::string text = out.log();
  EXPECT_NE(text.find("Scheduled metrics submission: @every 60s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Running initial ClamAV scan on startup\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Triggering scheduled ClamAV scan\n"), std::string::npos);
  EXPECT_NE(text.find("Triggering scheduled ClamAV database update\n"), std::string::npos);
  EXPECT_NE(text.find("Scheduled ClamAV database update failed: command 'updateDatabase' not found in module "
                      "'clamav'\n"),
            std::string::npos);
  EXPECT_EQ(text.find("log collection"), std::string::npos);
}

TEST(StartCron, BlankOrRejectedClamAVSchedulesLeaveTheInitialScan) {
  // The start is midnight itself, so the next daily slot is a full day away and cannot be mixed up
  // with the initial scan.
  const auto start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  FakeClock clock(start);
  Registry registry;
  auto clamav = std::make_unique<FakeClamAV>();
  FakeClamAV* scans = clamav.get();
  registry.registerModules(std::move(clamav));
  SettingsService settings = defaults();
  // A schedule of blanks counts as not set: no job and no error line. The unknown descriptor below
  // it also gives no job but is logged, and neither keeps the scheduler from starting.
  settings.config().ClamAV.ScanSchedule = "   ";
  settings.config().ClamAV.DatabaseUpdateSchedule = "@sometimes";
  settings.config().ClamAV.ScanPaths.clear();
  settings.config().Metrics.SubmitInterval = "";
  Counters n;
  CapturedOutput out;
  auto scheduler = startCron(setupFor(registry, settings, clock, n));
  clock.waitForDeadline(start + 10s);
  clock.advance(10s);
  EXPECT_TRUE(testing::waitUntil([&] { return scans->scanCount() == 1; }));
  clock.advance(24h);  // past midnight: a scan job would have run; metrics run
  // Only a lower bound, since the test does not fix how many of the minute slots inside one
  // 24-hour jump lead to a run of their own.
  EXPECT_TRUE(testing::waitUntil([&] { return n.submissions >= 1; }));
  // Waits until a thread sleeps on the clock again, which gives a wrongly scheduled scan time to
  // show before the stop.
  clock.waitForSleepers(1);
  scheduler->stop();
  ASSERT_EQ(scans->scanCount(), 1u) << "no scheduled scan, only the initial one";
  EXPECT_TRUE(scans->scans[0].empty()) << "no paths configured: no argument";
  std::string text = out.log();
  EXPECT_NE(text.find("Failed to schedule ClamAV database update job: unrecognized descriptor: @sometimes\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Failed to schedule ClamAV scan job"), std::string::npos);
  EXPECT_NE(text.find("Scheduled metrics submission: @every 60s\n"), std::string::npos) << "empty means 60 s";
}

TEST(StartCron, LogCollectionWaitsForTheJitter) {
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  Registry registry;
  SettingsService settings = defaults();
  settings.config().ClamAV.Enabled = false;
  settings.config().Logs.Enabled = true;
  // The blanks around the schedule must be gone in the log line expected below, "@every 5m
  // (started".
  settings.config().Logs.CollectionSchedule = " @every 5m ";
  Counters n;
  CapturedOutput out;
  std::unique_ptr<cron::Scheduler> scheduler;
  // startCron waits out the jitter in the calling thread. It needs a thread of its own here, or
  // this one could never get to the line that moves the clock.
  std::thread starter([&] { scheduler = startCron(setupFor(registry, settings, clock, n, 37)); });
  // The clock has not moved yet, so now + 37 s is exactly the deadline of the jitter wait.
  clock.waitForDeadline(clock.now() + 37s);
  // scheduler can be read without a lock here: the starter sleeps on a clock that only this thread
  // moves, so it is not writing the pointer.
  EXPECT_EQ(scheduler, nullptr) << "nothing starts before the jitter has passed";
  clock.advance(37s);
  // The join puts the starter's write to scheduler before the reads that follow.
  starter.join();
  ASSERT_NE(scheduler, nullptr);
  scheduler->stop();
  std::string text = out.log();
  EXPECT_NE(text.find("Waiting 37s before starting log collection (jitter)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Scheduled log collection: @every 5m (started with 37s jitter)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("initial ClamAV scan"), std::string::npos);
}

// Stopping the agent cuts the jitter short: nothing is scheduled.
TEST(StartCron, StopEndsTheJitterWait) {
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  Registry registry;
  SettingsService settings = defaults();
  settings.config().ClamAV.Enabled = false;
  settings.config().Logs.Enabled = true;
  settings.config().Logs.CollectionSchedule = "@every 5m";
  Counters n;
  CapturedOutput out;
  std::stop_source stopping;
  std::unique_ptr<cron::Scheduler> scheduler;
  std::thread starter([&] { scheduler = startCron(setupFor(registry, settings, clock, n, 59, stopping.get_token())); });
  // Waiting for the sleeper makes sure that the stop interrupts a running wait and does not merely
  // come before it.
  clock.waitForDeadline(clock.now() + 59s);
  // The clock is never moved in this test, so nothing but the stop can end the wait. If the stop
  // were ignored, the join would hang.
  stopping.request_stop();
  starter.join();
  // Null is also what a rejected update schedule gives, so a caller cannot tell the two apart by
  // the pointer; the fatal callback is the difference.
  EXPECT_EQ(scheduler, nullptr);
  EXPECT_EQ(out.log().find("Scheduled log collection"), std::string::npos);
}

TEST(StartCron, RejectedUpdateScheduleIsFatal) {
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  Registry registry;
  SettingsService settings = defaults();
  // An empty update schedule is an error, unlike an empty ClamAV schedule. The first exchange has
  // already run by then, so its count is 1, and the parser's message goes to the fatal callback.
  settings.config().Server.Updates = "";
  Counters n;
  EXPECT_EQ(startCron(setupFor(registry, settings, clock, n)), nullptr);
  EXPECT_EQ(n.exchanges, 1);
  EXPECT_EQ(n.fatal, std::optional<std::string>("empty spec string"));
}

// With agent.splay the daily scan runs at midnight plus this host's offset;
// without one (or with "0s") at midnight, announced as before.
TEST(StartCron, SplayDelaysCalendarJobsByTheHostsOffset) {
  struct Case {
    std::string splay;
    std::string id;
    std::chrono::seconds offset;  // expected delay of the daily scan
    std::string logged;           // a line the set-up must log; empty: no splay line at all
  };
  // The expected delay comes from splayOffset itself. The test thus checks that the scheduler
  // applies the offset, not how the offset is computed.
  const auto hostA = cron::splayOffset("host-a", 1h);
  // The first two rows ask for no delay and want no log line about it. "soon" and "-5m" are
  // refused with a line and then act like no splay, so their scan stays at midnight.
  const std::vector<Case> cases = {
      {"0s", "host-a", 0s, ""},
      {"", "host-a", 0s, ""},
      {"1h", "host-a", hostA, "Scheduled ClamAV scan: CRON_TZ=UTC @daily (splay offset " + formatDuration(hostA) + ")\n"},
      {"1h", "host-b", cron::splayOffset("host-b", 1h), "(splay offset "},
      {"soon", "host-a", 0s, "Ignoring agent.splay \"soon\": "},
      {"-5m", "host-a", 0s, "Ignoring agent.splay \"-5m\": negative\n"},
  };
  // With equal offsets the host-b row would pass even if the id were ignored.
  ASSERT_NE(hostA, cron::splayOffset("host-b", 1h)) << "two hosts, two offsets";
  for (const Case& c : cases) {
    SCOPED_TRACE("splay " + c.splay + ", id " + c.id);
    const auto start = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 7h;
    FakeClock clock(start);
    Registry registry;
    auto clamav = std::make_unique<FakeClamAV>();
    FakeClamAV* scans = clamav.get();
    registry.registerModules(std::move(clamav));
    SettingsService settings = defaults();
    settings.config().Id = c.id;
    settings.config().Agent.Splay = c.splay;
    // 100 hours is longer than the time each case covers, which is 17 hours plus an offset. With
    // the update schedule empty and metrics off as well, the daily scan is the next deadline on
    // the clock.
    settings.config().Server.Updates = "@every 100h";
    // The fixed zone makes midnight the same instant in whatever time zone the test runs.
    settings.config().ClamAV.ScanSchedule = "CRON_TZ=UTC @daily";
    settings.config().ClamAV.DatabaseUpdateSchedule = "";
    settings.config().Metrics.Enabled = false;
    Counters n;
    CapturedOutput out;
    auto scheduler = startCron(setupFor(registry, settings, clock, n));
    ASSERT_NE(scheduler, nullptr);
    clock.waitForDeadline(start + 10s);
    clock.advance(10s);
    EXPECT_TRUE(testing::waitUntil([&] { return scans->scanCount() == 1; }));
    // The scheduler has to be asleep again after the initial scan, otherwise there may be no next
    // deadline to read.
    clock.waitForSleepers(1);
    const auto midnight = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17};
    ASSERT_TRUE(clock.nextDeadline());
    EXPECT_EQ(*clock.nextDeadline(), midnight + c.offset) << "the scan waits for its slot plus the offset";
    // Moves to the exact slot and no further. With no offset that is 16 h 59 min 50 s on from
    // 07:00:10.
    clock.advanceTo(midnight + c.offset);
    EXPECT_TRUE(testing::waitUntil([&] { return scans->scanCount() == 2; }));
    scheduler->stop();
    EXPECT_EQ(scans->scanCount(), 2u);
    std::string text = out.log();
    if (c.logged.empty()) {
      EXPECT_EQ(text.find("splay"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
    // The splay shifts jobs tied to the calendar; an interval counts from the start, so it gets no
    // offset and no line.
    EXPECT_EQ(text.find("Scheduled server updates"), std::string::npos) << "@every is not delayed: " << text;
  }
}

// Without an id (its generation failed) the host name spreads the jobs.
TEST(StartCron, SplayFallsBackToTheHostName) {
  Registry registry;
  SettingsService settings = defaults();
  settings.config().Agent.Splay = "30m";
  FakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  Counters n;
  // The setup refers to the settings and does not copy them, so the changes made further down
  // reach the later hostSplayOffset calls.
  CronSetup setup = setupFor(registry, settings, clock, n);
  setup.hostname = []() -> Result<std::string> { return std::string("web-17"); };
  EXPECT_EQ(hostSplayOffset(setup), cron::splayOffset("web-17", 30min));
  // Once an id is set it wins over the host name, which is still there in the setup.
  settings.config().Id = "agent-9";
  EXPECT_EQ(hostSplayOffset(setup), cron::splayOffset("agent-9", 30min));
  // 1000 h is above the cap of 168 h. The offset must then be computed for the cap, as if 168 h
  // had been configured.
  settings.config().Agent.Splay = "1000h";
  CapturedOutput out;
  EXPECT_EQ(hostSplayOffset(setup), cron::splayOffset("agent-9", cron::kMaxSplay));
  EXPECT_NE(out.log().find("agent.splay 1000h is above the limit of 168h0m0s; using 168h0m0s\n"), std::string::npos)
      << out.log();
}

// One object serves as both the registered module and the log shipper that the job works with. Its
// fetch from the server fails while its push succeeds, which lets the test show that collection
// goes on with the local configuration.
class FakeLogs : public ModuleInterface, public LogShipper {
 public:
  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override { return {}; }
  std::optional<CommandTable> GetCommands() override { return std::nullopt; }
  Result<Value> GetCurrentState() override { return Value(); }
  std::string GetName() const override { return "logs"; }
  Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value&) override {
    return std::optional<ReconciliationResult>();
  }
  Status ValidateDesiredState(const Value&) override { return {}; }
  Status UpdateLokiConfig(const LokiConfig&) override { return {}; }
  void UpdateWatchedFiles(const std::vector<WatchedFile>&) override {}
  Status FetchWatchedFilesFromServer() override { return fail("server down"); }
  Status CollectAndPush() override { return {}; }
  ValueMap GetMetrics() override { return {{"sent", Value(3)}, {"buffered", Value(0)}}; }
};

TEST(Jobs, CollectLogs) {
  {
    // With an empty registry the job logs a line and returns. The block ends this capture before
    // the second one begins.
    Registry none;
    CapturedOutput out;
    collectLogs(none);
    EXPECT_NE(out.log().find("Logs module not registered or not enabled\n"), std::string::npos);
  }

  Registry registry;
  registry.registerModules(std::make_unique<FakeLogs>());
  CapturedOutput out;
  collectLogs(registry);
  std::string text = out.log();
  EXPECT_NE(text.find("Failed to fetch watched files from server, using local config: server down\n"),
            std::string::npos);
  EXPECT_NE(text.find("Log collection and push completed successfully\n"), std::string::npos);
  // The metrics are given as sent, buffered but logged in key order, so the line is stable.
  EXPECT_NE(text.find("Logs metrics: map[buffered:0 sent:3]\n"), std::string::npos) << text;
}

TEST(Jobs, ClamAVInstallCheck) {
  // An empty flag means that the variable is not set. The "0" row has a scanner and still expects
  // the "disabled" line, so the flag is looked at before the scanner. The "FALSE" and "no" rows
  // show that these spellings do not switch the install off.
  struct Case {
    std::optional<std::string> flag;
    bool clamscan;
    std::string expected;
  } cases[] = {
      {"false", false, "ClamAV auto-install disabled via AUTO_INSTALL_CLAMAV environment variable\n"},
      {"0", true, "ClamAV auto-install disabled via AUTO_INSTALL_CLAMAV environment variable\n"},
      {"FALSE", true, "ClamAV binaries detected, skipping installation\n"},
      {std::nullopt, true, "ClamAV binaries detected, skipping installation\n"},
      {"no", false,
       "ClamAV binaries not found, initiating auto-install...\n"},
  };
  for (const auto& c : cases) {
    // A runner without an answer for clamscan plays the host that lacks the scanner.
    testing::FakeProgramRunner programs;
    if (c.clamscan) programs.answer("clamscan", "");
    MapEnvironment environment(c.flag ? std::map<std::string, std::string>{{"AUTO_INSTALL_CLAMAV", *c.flag}}
                                      : std::map<std::string, std::string>{});
    Registry registry;
    CapturedOutput out;
    checkAndInstallClamAV(registry, programs, environment);
    std::string text = out.log();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // Only the "no" row gets in here. The registry is empty, so the install cannot start, and the
    // job must log both the reason and the manual command.
    if (!c.clamscan && c.flag != "false") {
      EXPECT_NE(text.find("WARNING: ClamAV auto-install failed: module 'clamav' not registered\n"), std::string::npos);
      EXPECT_NE(text.find("To install manually, run: halvora_agent run clamav install\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace halvora
