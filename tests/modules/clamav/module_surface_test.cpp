/*
 * Checks the ClamAV module from the outside: scan arguments, the command table, collected data,
 * state calls, the factory and the database update. Fixture tests build a module over scripted
 * programs, call an entry point and compare keys, texts and recorded command lines. Scan results
 * are held inside the module, so a test that scans and then collects has to keep one module
 * object. The factory tests do without the fixture and pass their own context. In the update tests
 * the scripted service state decides whether freshclam runs at all.
 */
#include "clamav_fixture.h"

namespace halvora::clamav {
namespace {

using ClamAVSurfaceTest = ClamAVTest;

// Lists the keys in the map's own order. Comparing the whole list also catches extra keys, and the
// expected lists are written alphabetically to match.
std::vector<std::string> keys(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Only a list is taken as given; an absent, null or plain string value falls back to "/". An empty
// list stays empty, and a member that is not a string becomes "" in its place, so three members in
// give three paths out.
TEST_F(ClamAVSurfaceTest, PathsArgumentForms) {
  struct Case {
    std::string name;
    ValueMap args;
    std::vector<std::string> want;
  } cases[] = {
      {"absent", {}, {"/"}},
      {"a single string", {{"paths", Value("/srv")}}, {"/"}},
      {"null", {{"paths", Value()}}, {"/"}},
      {"empty list", {{"paths", Value(ValueList{})}}, {}},
      {"string and number", {{"paths", Value(ValueList{Value("/srv"), Value(int64_t{5}), Value("/b")})}},
       {"/srv", "", "/b"}},
  };
  for (const auto& c : cases) {
    auto paths = scanPathsArgument(c.args);
    ASSERT_TRUE(paths.has_value()) << c.name;
    EXPECT_EQ(*paths, c.want) << c.name;
  }
}

TEST_F(ClamAVSurfaceTest, PathsArgumentIsBounded) {
  // One more than the limit, 1025, is refused; after pop_back the list has exactly 1024 and
  // passes, so the limit itself is allowed.
  ValueList many(kMaxScanPaths + 1, Value("/srv"));
  auto r = scanPathsArgument({{"paths", Value(many)}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "too many scan paths: 1025 (at most 1024)");
  many.pop_back();
  EXPECT_TRUE(scanPathsArgument({{"paths", Value(many)}}).has_value());

  // A single path of 4097 bytes, one too many. The list is short, so the count check cannot be
  // what refuses it.
  r = scanPathsArgument({{"paths", Value(ValueList{Value(std::string(kMaxScanPathBytes + 1, 'a'))})}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "scan path longer than 4096 bytes");

  // A NUL would silently cut the path (and the shell line) short.
  r = scanPathsArgument({{"paths", Value(ValueList{Value(std::string("/srv\0/x", 7))})}});
  // The explicit length 7 keeps the bytes after the NUL in the string. Without it the literal
  // would end at "/srv", a valid path, and nothing would be refused.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "scan path contains a NUL byte");
}

TEST_F(ClamAVSurfaceTest, ScanCommandRunsTheScannerOverThePaths) {
  programs_.answer("clamscan", "");
  auto m = module();
  auto table = m.GetCommands();
  ASSERT_TRUE(table.has_value());
  // The expected names pass through a ValueMap to get that map's key order; the command table must
  // yield the same names in the same order and no others.
  EXPECT_EQ(keys(ValueMap{{"install", Value()}, {"scan", Value()}, {"status", Value()}, {"updateDatabase", Value()}}),
            [&] {
              std::vector<std::string> names;
              for (const auto& [k, f] : *table) names.push_back(k);
              return names;
            }());

  // No arguments at all means "/", and the paths come last on the scanner's command line, so it is
  // the final argument.
  auto r = table->at("scan")({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r->asRecord().field("Status"), Value("completed"));
  EXPECT_EQ(*r->asRecord().field("ScanType"), Value("on-demand"));
  EXPECT_EQ(programs_.calls("clamscan").back().args.back(), "/");

  // With an empty list the scanner still runs and its command line ends with an exclusion; "/" is
  // not put in as a default.
  ASSERT_TRUE(table->at("scan")({{"paths", Value(ValueList{})}}).has_value());
  EXPECT_EQ(programs_.calls("clamscan").back().args.back(), "--exclude-dir=^/tmp(/|$)") << "no path at all";

  programs_.answer("clamscan", "", 2, "ERROR: Can't access file /x\n");
  auto failed = table->at("scan")({{"paths", Value(ValueList{Value("/x")})}});
  ASSERT_FALSE(failed.has_value());
  // The command's error has the status alone; the scanner's own error line is not part of it.
  EXPECT_EQ(failed.error().message(), "exit status 2");
}

TEST_F(ClamAVSurfaceTest, ModuleDataWithoutResultsHasTwoKeys) {
  installTools();
  setServices("active", "enabled");
  auto data = module().CollectModuleData();
  // With no results held, the "recent_scan_results" key is left out altogether instead of holding
  // an empty list.
  EXPECT_EQ(keys(data), (std::vector<std::string>{"config", "installation_status"}));
  EXPECT_EQ(data.at("config"), toValue(section_));
  EXPECT_TRUE(logged("ClamAV CollectModuleData: have 0 scan results to send"));
}

TEST_F(ClamAVSurfaceTest, ModuleDataReportsEveryHeldResultUntilPushedOut) {
  // Status 1 together with a FOUND line is a scan that found something, not a failed one, so
  // performScan returns no error.
  programs_.answer("clamscan", "/srv/a: X FOUND\n", 1);
  auto m = module();
  ASSERT_FALSE(m.scans().performScan({"/srv"}, "on-demand").error.has_value());
  // The clock stands still unless moved. These 61 seconds take the first result's 23:13:20 to the
  // second's 23:14:21 in the log lines below.
  clock_.advance(std::chrono::seconds(61));
  programs_.answer("clamscan", "");
  ASSERT_FALSE(m.scans().performScan({"/srv"}, "on-demand").error.has_value());

  // The second round must see the same two results, oldest first. Clearing the output makes each
  // round prove its own log lines.
  for (int round = 0; round < 2; ++round) {
    output_.clear();
    auto data = m.CollectModuleData();
    ASSERT_TRUE(data.contains("recent_scan_results"));
    const ValueList& list = data.at("recent_scan_results").asList();
    ASSERT_EQ(list.size(), 2u) << "collecting does not clear the list";
    EXPECT_EQ(*list[0].asRecord().field("Status"), Value("completed_with_infections"));
    EXPECT_EQ(*list[1].asRecord().field("Status"), Value("completed"));
    // 1'700'000'000 is 22:13:20 UTC; the fixture's zone is an hour ahead.
    EXPECT_TRUE(logged("  Result #1: timestamp=23:13:20 status=completed_with_infections infected=1 threats=1"));
    EXPECT_TRUE(logged("  Result #2: timestamp=23:14:21 status=completed infected=0 threats=0"));
    EXPECT_TRUE(logged("ClamAV CollectModuleData: have 2 scan results to send"));
  }
}

TEST_F(ClamAVSurfaceTest, CurrentStateAndReconciliation) {
  auto m = module();
  auto state = m.GetCurrentState();
  ASSERT_TRUE(state.has_value());
  const ValueMap& map = state->asMap();
  EXPECT_EQ(keys(map), (std::vector<std::string>{"config", "enabled", "installation_status"}));
  EXPECT_EQ(map.at("enabled"), Value(true));

  // Validation accepts a plain string, so it does not look for a map or for known keys.
  EXPECT_TRUE(m.ValidateDesiredState(Value("anything")).has_value());
  // Asking for "enabled" to be false is answered with success and no changes applied.
  auto r = m.ReconcileToDesiredState(Value(ValueMap{{"enabled", Value(false)}}));
  ASSERT_TRUE(r.has_value());
  // Two layers: the outer one says whether the call failed, the inner one whether it produced a
  // result.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ModuleName, "clamav");
  EXPECT_TRUE((*r)->Success);
  ASSERT_TRUE((*r)->ChangesApplied.has_value()) << "an empty list, not null";
  EXPECT_TRUE((*r)->ChangesApplied->empty());
  EXPECT_EQ((*r)->ErrorMessage, "");
}

// The module has no defaults of its own: it reads the settings' section,
// whose defaults are the configuration file's; an empty section falls back
// to the built-in limits.
TEST_F(ClamAVSurfaceTest, TheSectionsDefaultsApply) {
  EXPECT_EQ(defaultClamAVConfig().DatabaseUpdateSchedule, "@daily") << "the configuration file's default";
  EXPECT_EQ(defaultClamAVConfig().DatabasePath, "/var/lib/clamav");
  for (const ClamAVConfig& given : {defaultClamAVConfig(), ClamAVConfig{}}) {
    section_ = given;
    auto m = module();
    // The module refers to the section it was given, so the section's owner must keep it alive as
    // long as the module.
    EXPECT_EQ(&m.config(), &section_) << "the section itself, not a copy";
    EXPECT_EQ(m.scans().getScanTimeout(), 3600);
    EXPECT_EQ(m.scans().getExcludePaths(), defaultExcludePaths());
  }
}

TEST(NewClamAVModule, NeedsItsSection) {
  // Default options carry no section, and the factory answers with an error instead of a module.
  auto m = NewClamAVModule(ModuleContext{}, ClamAVOptions{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "the clamav module needs its configuration section");
}

TEST(NewClamAVModule, KeepsTheRecorderItIsGiven) {
  std::vector<std::string> statuses;
  testing::FakeMetrics metrics;
  // Of the four values passed to the recorder only the last one, the status, is kept.
  metrics.clamavScan = [&](const std::string&, const std::string&, const std::string&, const std::string& status) {
    statuses.push_back(status);
  };
  testing::FakeProgramRunner programs;
  // Status 1 from pgrep means no process matched, so no other scan appears to be running.
  programs.answer("pgrep", "", 1);
  ModuleContext context;
  context.programs = &programs;
  context.metrics = &metrics;
  // Declared before the module, because the module keeps pointing at it.
  const ClamAVConfig section = defaultClamAVConfig();
  auto m = NewClamAVModule(context, {.section = &section});
  ASSERT_TRUE(m);
  testing::CapturedOutput quiet;
  // The length 8 keeps the NUL inside the path, and the scan fails on it. No clamscan is scripted,
  // and the failed scan must still reach the recorder, exactly once.
  auto outcome = (*m)->scans().performScan({std::string("bad\0path", 8)}, "on-demand");
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_EQ(statuses, (std::vector<std::string>{"error"})) << "the factory keeps the given recorder";
}

using ClamAVUpdateTest = ClamAVTest;

TEST_F(ClamAVUpdateTest, ActiveFreshclamServiceSkipsTheUpdate) {
  setServices("active", "enabled");
  // freshclam is scripted although it must not run, so the empty call list below is due to the
  // skip and not to a missing program.
  programs_.answer("freshclam", "");
  auto r = module().database().updateVirusDatabase();
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.map.at("skipped"), Value(true));
  EXPECT_EQ(r.map.at("success"), Value(true));
  EXPECT_EQ(r.map.at("message"), Value("Database updates are managed by clamav-freshclam daemon"));
  EXPECT_TRUE(programs_.calls("freshclam").empty());
  EXPECT_EQ(calls("systemctl"), (Calls{{"is-active", "clamav-freshclam"}}));
}

// Status 2 counts as success only when the output says the database is up to date, on either
// stream, in any letter case, with hyphens or spaces. The same words with status 1 remain a
// failure, as does status 2 with another text.
TEST_F(ClamAVUpdateTest, FreshclamOutcomes) {
  struct Case {
    std::string name;
    int status;
    std::string out, err;
    bool success;
    std::string message, error;
  } cases[] = {
      {"updated", 0, "daily.cvd updated\n", "", true, "<absent>", "<absent>"},
      {"already current", 2, "daily.cld database is up-to-date\n", "", true, "Database is already up to date",
       "<absent>"},
      {"already current, other wording", 2, "", "Database is UP TO DATE\n", true, "Database is already up to date",
       "<absent>"},
      {"status 2 for another reason", 2, "", "Can't connect\n", false, "<absent>", "exit status 2"},
      {"failed", 1, "", "ERROR: mirror unreachable\n", false, "<absent>", "exit status 1"},
      {"up to date but status 1", 1, "up to date\n", "", false, "<absent>", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An inactive service is what lets the update go on to run freshclam.
    programs_.answer("systemctl", "inactive\n", 3);
    programs_.answer("freshclam", c.out, c.status, c.err);
    auto r = module().database().updateVirusDatabase();
    auto str = [&](const std::string& key) {
      return r.map.contains(key) ? r.map.at(key).asString() : std::string("<absent>");
    };
    EXPECT_EQ(r.map.at("success"), Value(c.success));
    // The output is kept on success and failure alike, standard output first.
    EXPECT_EQ(str("output"), c.out + c.err);
    EXPECT_EQ(str("message"), c.message);
    EXPECT_EQ(str("error"), c.error);
    // The returned error and the map's "error" entry must agree, both when present and when
    // absent.
    EXPECT_EQ(r.error.has_value() ? r.error->message() : "<absent>", c.error);
    EXPECT_FALSE(r.map.contains("skipped"));
    // Recorded calls pile up over the cases, so the last one belongs to this case.
    auto run = programs_.calls("freshclam").back();
    EXPECT_EQ(run.args, (std::vector<std::string>{"--verbose", "--stdout"}));
    EXPECT_EQ(run.capture, Command::Capture::Combined);
    EXPECT_EQ(*run.timeout, std::chrono::seconds(300));
  }
}

TEST_F(ClamAVUpdateTest, UpdateDatabaseCommandFailsWithTheFailure) {
  programs_.answer("freshclam", "", 1);
  auto m = module();
  auto table = m.GetCommands();
  // An argument the command has no use for does not get in the way; the error is freshclam's own
  // status.
  auto r = table->at("updateDatabase")({{"ignored", Value(true)}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exit status 1");
}

}  // namespace
}  // namespace halvora::clamav
