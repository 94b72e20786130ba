/*
 * Drives the file watch module through its public calls and checks the returned data, the metric
 * increments and the state file decoded from disk. The fixture builds two small trees with old
 * times, and the tests change them between calls. The state file links one call to the next: a
 * first collection stores a baseline for each reachable path, a later one compares with it and
 * replaces it, reset drops one, and getChanges only compares. A test that expects changes
 * therefore has to collect once before it touches a tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "modules/fake_metrics.h"
#include "modules/filewatch/filewatch_module.h"
#include "modules/filewatch/tree_fixture.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace halvora::filewatch {
namespace {

using halvora::testing::readFileOrDie;
using halvora::testing::TempDir;
using halvora::testing::writeFile;
using namespace halvora::filewatch::testing;
using Strings = std::vector<std::string>;

struct Counted {
  std::string hostname, path, type;
  double count;
  // Lets whole vectors of increments be compared, order included. Exact comparison of the double
  // is fine here because the counts are small whole numbers.
  bool operator==(const Counted&) const = default;
};
// Found by gtest through the argument's namespace, so a failed comparison prints the increments in
// readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Counted& c) {
  return os << "{" << c.hostname << " " << c.path << " " << c.type << " " << c.count << "}";
}

// Keeps the order of the list, so comparing the result with a literal also checks the order in
// which the module reports paths.
Strings strings(const Value& v) {
  Strings out;
  for (const auto& e : v.asList()) out.push_back(e.asString());
  return out;
}

// Reduces a result to its key names. Comparing that set for equality catches an unexpected key as
// well as a lacking one.
std::set<std::string> keys(const ValueMap& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Two watched trees with old times, a state file in a directory not yet made,
// a fixed clock and host name, and a record of the metric increments.
class ModuleTest : public ::testing::Test {
 protected:
  // Ageing comes last because creating an entry renews the time of its directory. Each tree then
  // counts four entries under the built-in patterns: the root, a.conf, sub and sub/c.conf.
  void SetUp() override {
    for (const std::string& t : {tree1, tree2}) {
      makeDir(t);
      makeFile(t + "/a.conf");
      makeFile(t + "/b.tmp");  // excluded by default
      makeDir(t + "/sub");
      makeFile(t + "/sub/c.conf");
      ageTree(t);
    }
  }

  // A section as the configuration file gives it: the built-in exclusions
  // are the module's own.
  Config config(Strings paths) const {
    Config c;
    c.Enabled = true;
    c.Paths = std::move(paths);
    c.StateFile = stateFile;
    return c;
  }

  // The module over a section the fixture keeps for it.
  std::unique_ptr<FileWatchModule> make(Config c) {
    // Stands in for the metric and stores each increment in call order. The context sets no host
    // ID, so the module is expected to pass an empty one.
    metrics.fileWatchChanges = [this](const std::string& hostID, const std::string& h, const std::string& p,
                                      const std::string& t, double n) {
      EXPECT_EQ(hostID, "");
      counted.push_back({h, p, t, n});
    };
    ModuleContext context;
    // The flag is read when the module asks for the name, not when the module is made, so a test
    // can make the lookup fail halfway through.
    context.hostname = [this]() -> Result<std::string> {
      if (hostnameFails) return fail("uname: boom");
      return std::string("host-a");
    };
    context.metrics = &metrics;
    context.clock = &clock;
    // The module keeps the pointer it is given. Adding to the end of a deque leaves references to
    // earlier elements valid, so a test can make several modules; a growing vector would move the
    // sections away under them.
    sections.push_back(std::move(c));
    auto m = NewFileWatchModule(context, {.section = &sections.back()});
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }
  std::unique_ptr<FileWatchModule> make() { return make(config({tree1, tree2})); }

  // Looks the command up in a fresh table on each call and runs it with the given arguments, or
  // with none.
  Result<Value> run(FileWatchModule& m, const std::string& command, const ValueMap& args = {}) {
    auto table = m.GetCommands();
    return table->at(command)(args);
  }

  // Reads what is on disk, not what the module remembers, so it shows whether a call really saved.
  State savedState() const {
    auto s = decodeState(readFileOrDie(stateFile));
    EXPECT_TRUE(s);
    return s.value_or(State{});
  }

  static TimePoint later(const TimePoint& a, const TimePoint& b) { return a > b ? a : b; }

  // Has to stay ahead of the paths below, which are initialized from it in declaration order.
  TempDir tmp;
  std::string tree1 = tmp.file("w1");
  std::string tree2 = tmp.file("w2");
  std::string stateFile = tmp.file("state/filewatch.json");
  bool hostnameFails = false;
  std::vector<Counted> counted;
  halvora::testing::FakeMetrics metrics;
  std::deque<Config> sections;  // the modules' sections; outlive them
  // Five nanoseconds past the second at an offset of two hours, so a wrong zone or a lost fraction
  // shows. Local time here is 09:50:22, while last_check must read 07:50:22Z.
  halvora::testing::FakeClock clock{TimePoint::fromUnix(1781596222, 5, 7200)};
};

TEST_F(ModuleTest, FirstCollectionRecordsBaselinesAndReportsNothing) {
  auto m = make();
  ValueMap data = m->CollectModuleData();
  // Equality of the whole set also proves that a collection without trouble has no errors key.
  EXPECT_EQ(keys(data), (std::set<std::string>{"monitored_paths", "last_check", "changes_detected", "changed_files",
                                               "change_count", "modified_count", "deleted_count", "added_count",
                                               "last_change_time"}));
  EXPECT_EQ(strings(data["monitored_paths"]), (Strings{tree1, tree2}));
  EXPECT_EQ(data["last_check"].asString(), "2026-06-16T07:50:22Z");
  EXPECT_FALSE(data["changes_detected"].asBool());
  ASSERT_TRUE(data["changed_files"].isList());
  EXPECT_TRUE(data["changed_files"].asList().empty());
  for (const char* k : {"change_count", "modified_count", "deleted_count", "added_count"}) {
    // The type is checked as well as the value, so a zero stored as a floating point number or as
    // text would fail.
    ASSERT_TRUE(data[k].isInt()) << k;
    EXPECT_EQ(data[k].asInt(), 0) << k;
  }
  EXPECT_EQ(data["last_change_time"].asString(), "");
  EXPECT_TRUE(counted.empty());

  State saved = savedState();
  ASSERT_EQ(saved.Paths.size(), 2u);
  // The root, a.conf, sub and sub/c.conf; b.tmp is excluded.
  EXPECT_EQ(saved.Paths[tree1].FileCount, 4);
  EXPECT_EQ(saved.Paths[tree1].LastModified, TimePoint::fromUnix(kOldSeconds));
  // The state file keeps the nanoseconds that last_check in the returned data leaves out.
  EXPECT_EQ(saved.Paths[tree1].LastCheck, TimePoint::fromUnix(1781596222, 5));
}

TEST_F(ModuleTest, OneNewFileIsReportedOnceAndCounted) {
  auto m = make();
  m->CollectModuleData();
  makeFile(tree1 + "/new.conf");
  ValueMap data = m->CollectModuleData();
  EXPECT_TRUE(data["changes_detected"].asBool());
  // Creating a file also renews the time of the directory it lands in, so the root is listed
  // beside the new file.
  EXPECT_EQ(strings(data["changed_files"]), (Strings{tree1, tree1 + "/new.conf"}));
  EXPECT_EQ(data["modified_count"].asInt(), 2);
  // Added comes from the entry counts: five now against four in the baseline. The new file is also
  // among the two modified entries, so the total is 2 + 1 = 3 although only two paths are listed.
  EXPECT_EQ(data["added_count"].asInt(), 1);
  EXPECT_EQ(data["deleted_count"].asInt(), 0);
  EXPECT_EQ(data["change_count"].asInt(), 3);
  // The newest time is reported in local time, unlike last_check, which is in UTC.
  const TimePoint newest = later(mtimeOf(tree1), mtimeOf(tree1 + "/new.conf")).local();
  EXPECT_EQ(data["last_change_time"].asString(), formatRfc3339Seconds(newest));
  // One increment per path and kind. Kinds with a count of zero, here deleted, raise none.
  EXPECT_EQ(counted, (std::vector<Counted>{{"host-a", tree1, "modified", 2}, {"host-a", tree1, "added", 1}}));
  EXPECT_FALSE(data.contains("errors"));

  // The collection before this one replaced the baseline, so the same file is no longer newer than
  // it and no longer adds to the count.
  ValueMap again = m->CollectModuleData();
  EXPECT_FALSE(again["changes_detected"].asBool()) << "a change is reported once";
  EXPECT_EQ(again["change_count"].asInt(), 0);
  EXPECT_EQ(counted.size(), 2u);
}

TEST_F(ModuleTest, ChangesOfSeveralTreesAreCombinedInPathOrder) {
  auto m = make();
  m->CollectModuleData();
  makeFile(tree2 + "/sub/new");
  ASSERT_EQ(::unlink((tree1 + "/a.conf").c_str()), 0);
  ASSERT_EQ(::unlink((tree1 + "/sub/c.conf").c_str()), 0);
  // Deleting the files has just set both directories to the current time. Fixed times slightly
  // past the baseline keep them modified but clearly older than anything in the second tree, which
  // must then supply the newest time.
  setMtime(tree1, kOldSeconds + 10);
  setMtime(tree1 + "/sub", kOldSeconds + 20);
  hostnameFails = true;
  ValueMap data = m->CollectModuleData();
  EXPECT_EQ(strings(data["changed_files"]), (Strings{tree1, tree1 + "/sub", tree2 + "/sub", tree2 + "/sub/new"}));
  // Two directories in the first tree, and sub with its new file in the second. The second root is
  // not among them, because creating an entry in sub leaves the time of the parent alone.
  EXPECT_EQ(data["modified_count"].asInt(), 4);
  EXPECT_EQ(data["deleted_count"].asInt(), 2);
  EXPECT_EQ(data["added_count"].asInt(), 1);
  // The sum of the three counts: 4 modified, 2 deleted (four entries down to two) and 1 added
  // (four up to five).
  EXPECT_EQ(data["change_count"].asInt(), 7);
  EXPECT_EQ(data["last_change_time"].asString(),
            formatRfc3339Seconds(later(mtimeOf(tree2 + "/sub"), mtimeOf(tree2 + "/sub/new")).local()));
  EXPECT_EQ(counted, (std::vector<Counted>{{"", tree1, "modified", 2},
                                           {"", tree1, "deleted", 2},
                                           {"", tree2, "modified", 2},
                                           {"", tree2, "added", 1}}))
      << "an unreadable host name gives an empty label";
}

TEST_F(ModuleTest, ErrorsAreListedInTheOrderTheyHappened) {
  const std::string missing = tmp.file("missing");
  auto m = make(config({missing, tree1}));
  ASSERT_EQ(::mkdir(tmp.file("state").c_str(), 0755), 0);
  // A directory with something in it, placed where the temporary file goes, makes every save fail
  // until it is removed. Its parent is made by hand because no collection has run yet.
  ASSERT_EQ(::mkdir((stateFile + ".tmp").c_str(), 0755), 0);
  writeFile(stateFile + ".tmp/blocker", "");

  ValueMap data = m->CollectModuleData();
  ASSERT_TRUE(data.contains("errors"));
  EXPECT_EQ(strings(data["errors"]),
            (Strings{missing + ": path not accessible: stat " + missing + ": no such file or directory",
                     "State save failed: failed to write temp state file: remove " + stateFile +
                         ".tmp: is a directory"}));
  EXPECT_EQ(strings(data["monitored_paths"]), (Strings{missing, tree1}));
  // The nine usual keys plus errors. Neither the lost path nor the failed save cuts the result
  // short.
  EXPECT_EQ(keys(data).size(), 10u) << "the rest of the data is complete";

  halvora::testing::removeTree(stateFile + ".tmp");
  data = m->CollectModuleData();
  // With the obstacle gone the save succeeds, and only the missing path is still reported.
  EXPECT_EQ(strings(data["errors"]).size(), 1u);
  EXPECT_FALSE(data["changes_detected"].asBool()) << "the unsaved baseline was lost, so this is a first look";
  State saved = savedState();
  // A path that cannot be scanned gets no baseline, so once it appears its first scan will be a
  // first look.
  EXPECT_EQ(saved.Paths.count(missing), 0u);
  EXPECT_EQ(saved.Paths.count(tree1), 1u);
}

TEST_F(ModuleTest, UnloadableStateStopsEveryOperation) {
  ASSERT_EQ(::mkdir(tmp.file("state").c_str(), 0755), 0);
  // A directory in place of the state file can be neither read nor treated as absent, so loading
  // fails outright.
  ASSERT_EQ(::mkdir(stateFile.c_str(), 0755), 0);
  auto m = make();
  const std::string readError = "failed to read state file: read " + stateFile + ": is a directory";
  ValueMap data = m->CollectModuleData();
  // The whole result is one key, error in the singular. The errors list is for collections that
  // could go on.
  EXPECT_EQ(data, (ValueMap{{"error", Value("Failed to load state: " + readError)}}));
  auto scan = run(*m, "scan");
  ASSERT_TRUE(scan);
  // The scan command still succeeds and carries the failure inside its data, as a collection does.
  // The two commands below return it as an error, with a lower-case first letter.
  EXPECT_EQ(scan->asMap(), data);
  for (const char* command : {"reset", "getChanges"}) {
    auto r = run(*m, command);
    ASSERT_FALSE(r) << command;
    EXPECT_EQ(r.error().message(), "failed to load state: " + readError) << command;
  }
  EXPECT_TRUE(counted.empty());
}

TEST_F(ModuleTest, ScanCommandIsACollection) {
  auto m = make();
  auto first = run(*m, "scan", ValueMap{{"ignored", Value(1)}});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->asMap().at("changes_detected").asBool());
  EXPECT_EQ(savedState().Paths.size(), 2u) << "it records baselines";
  makeFile(tree2 + "/x");
  auto second = run(*m, "scan");
  ASSERT_TRUE(second);
  EXPECT_EQ(strings(second->asMap().at("changed_files")), (Strings{tree2, tree2 + "/x"}));
  // Both come from the second scan: modified 2 and added 1 for the second tree. The first scan
  // only set baselines and raised nothing.
  EXPECT_EQ(counted.size(), 2u);
}

TEST_F(ModuleTest, ResetDropsOneBaseline) {
  struct Case {
    ValueMap args;
    std::string path;
  };
  // Without a usable path, whether absent, empty or not a string, reset falls back to the first
  // configured one. A path that is not configured is accepted and simply has no baseline to drop.
  const Case cases[] = {
      {{}, tree1},
      {{{"path", Value("")}}, tree1},
      {{{"path", Value(7)}}, tree1},
      {{{"path", Value(tree2)}}, tree2},
      {{{"path", Value("/not/configured")}}, "/not/configured"},
  };
  for (const auto& c : cases) {
    auto m = make();
    m->CollectModuleData();
    auto r = run(*m, "reset", c.args);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->asMap(), (ValueMap{{"status", Value("reset")},
                                    {"path", Value(c.path)},
                                    {"message", Value("Baseline state reset for " + c.path)}}));
    State saved = savedState();
    EXPECT_EQ(saved.Paths.count(c.path), 0u);
    // Two baselines were saved. Dropping a configured path leaves one; dropping an unknown path
    // leaves both.
    EXPECT_EQ(saved.Paths.size(), c.path == "/not/configured" ? 2u : 1u);
    // The next case must not start from the baselines this one left behind.
    ASSERT_EQ(::unlink(stateFile.c_str()), 0);
  }

  // After a reset the next collection starts a fresh baseline for the path.
  auto m = make();
  m->CollectModuleData();
  makeFile(tree1 + "/new");
  ASSERT_TRUE(run(*m, "reset"));
  ValueMap data = m->CollectModuleData();
  // The new file appeared before the fresh baseline was taken, so it is part of it and is not
  // reported. The count rises from 4 to 5.
  EXPECT_FALSE(data["changes_detected"].asBool());
  EXPECT_EQ(savedState().Paths[tree1].FileCount, 5);

  // A reset with no state file at all still succeeds and saves.
  ASSERT_EQ(::unlink(stateFile.c_str()), 0);
  ASSERT_TRUE(run(*m, "reset"));
  // The state is loaded from disk again for the reset, so the second tree's baseline from the
  // earlier collection does not come back from memory.
  EXPECT_TRUE(savedState().Paths.empty());
}

TEST_F(ModuleTest, ResetReportsSaveFailuresAndNeedsAPath) {
  auto m = make();
  m->CollectModuleData();
  ASSERT_EQ(::mkdir((stateFile + ".tmp").c_str(), 0755), 0);
  writeFile(stateFile + ".tmp/blocker", "");
  auto r = run(*m, "reset");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to save state: failed to write temp state file: remove " + stateFile + ".tmp: is a directory");
  // The baseline was dropped only in memory. The file on disk still has it because the save
  // failed.
  EXPECT_EQ(savedState().Paths.count(tree1), 1u);
  // The obstacle has to go, or the last reset in this test could not save either.
  halvora::testing::removeTree(stateFile + ".tmp");

  auto none = make(config({}));
  auto e = run(*none, "reset");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no path to reset: none given and none configured");
  // A path given by the caller is enough; the configured list matters only as a fallback.
  auto given = run(*none, "reset", ValueMap{{"path", Value("/x")}});
  EXPECT_TRUE(given) << given.error().message();
}

TEST_F(ModuleTest, GetChangesPreviewsWithoutRecording) {
  const std::string missing = tmp.file("w3");
  // The directory starts out present and empty, so it gets a baseline now and can be taken away
  // with a plain rmdir later.
  makeDir(missing);
  auto m = make(config({tree1, missing}));
  auto before = run(*m, "getChanges");
  ASSERT_TRUE(before);
  // The entry for a path never collected. It is a normal result rather than an error, and the
  // preview does not create the baseline.
  const ValueMap noBaseline{{"status", Value("no_baseline")},
                            {"message", Value("No baseline state exists for this path")}};
  EXPECT_EQ(before->asMap(), (ValueMap{{"paths", Value(ValueMap{{tree1, Value(noBaseline)}, {missing, Value(noBaseline)}})}}));

  m->CollectModuleData();
  const std::string saved = readFileOrDie(stateFile);
  auto quiet = run(*m, "getChanges");
  ASSERT_TRUE(quiet);
  const ValueMap& entry = quiet->asMap().at("paths").asMap().at(tree1).asMap();
  EXPECT_EQ(entry, (ValueMap{{"changes_detected", Value(false)},
                             {"changed_files", Value(ValueList{})},
                             {"change_count", Value(0)},
                             {"last_modified", Value(formatUtcSeconds(TimePoint::fromUnix(kOldSeconds)))}}));
  EXPECT_EQ(readFileOrDie(stateFile), saved) << "nothing is recorded";

  makeFile(tree1 + "/new");
  ASSERT_EQ(::rmdir(missing.c_str()), 0);
  auto changed = run(*m, "getChanges");
  ASSERT_TRUE(changed);
  const ValueMap& paths = changed->asMap().at("paths").asMap();
  const ValueMap& c = paths.at(tree1).asMap();
  EXPECT_TRUE(c.at("changes_detected").asBool());
  EXPECT_EQ(strings(c.at("changed_files")), (Strings{tree1, tree1 + "/new"}));
  // A collection would report 3 for the same change, 2 modified and 1 added. The preview counts
  // just the two listed paths.
  EXPECT_EQ(c.at("change_count").asInt(), 2) << "only the changed list counts";
  EXPECT_EQ(c.at("last_modified").asString(), formatUtcSeconds(later(mtimeOf(tree1), mtimeOf(tree1 + "/new"))));
  // A path that fails puts the error in its own entry, and the other paths are still previewed.
  EXPECT_EQ(paths.at(missing).asMap(),
            (ValueMap{{"error", Value("path not accessible: stat " + missing + ": no such file or directory")}}));
  EXPECT_EQ(readFileOrDie(stateFile), saved);
  EXPECT_TRUE(counted.empty()) << "no metric is raised";

  ValueMap data = m->CollectModuleData();
  EXPECT_TRUE(data["changes_detected"].asBool()) << "the preview did not consume the change";
}

// The section's patterns come after the built-in ones; the server's list
// replaces both.
TEST_F(ModuleTest, SectionPatternsAddToTheBuiltInOnesUntilTheServerSendsItsList) {
  makeFile(tree1 + "/x.log");
  ageTree(tree1);
  Config c = config({tree1});
  // One pattern for files and one plain name. Excluding the directory sub also removes sub/c.conf
  // from the count.
  c.ExcludePatterns = {"*.log", "sub"};
  auto m = make(c);
  auto state = m->GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(strings(state->asMap().at("exclude_patterns")),
            (Strings{"*.tmp", "*~", "/etc/shadow", "/etc/gshadow", "*.log", "sub"}));
  m->CollectModuleData();
  // Left: the root and a.conf; b.tmp, x.log and sub (with c.conf) are out.
  EXPECT_EQ(savedState().Paths[tree1].FileCount, 2);

  // Replaces the whole list, the built-in patterns included, which is why b.tmp counts below.
  // *.conf matches at any depth, so sub/c.conf goes as well as a.conf.
  m->UpdateExcludePatterns({"*.conf"});
  state = m->GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(strings(state->asMap().at("exclude_patterns")), (Strings{"*.conf"}));
  m->CollectModuleData();
  // The root, b.tmp, x.log and sub count; a.conf and sub/c.conf do not.
  EXPECT_EQ(savedState().Paths[tree1].FileCount, 4);
}

TEST(StateFileFor, TheConfiguredDefaultFollowsTheProcess) {
  const MapEnvironment environment(std::map<std::string, std::string>{{"HOME", "/home/x"}});
  struct Case {
    std::string configured;
    std::string want;
  };
  // Both the built-in default and an empty value mean "choose for this process". Any other value
  // is used as it stands, a relative path included.
  const Case cases[] = {
      {kDefaultFileWatchStateFile, getDefaultStateFile(environment)},
      {"", getDefaultStateFile(environment)},
      {"/srv/halvora/baselines.json", "/srv/halvora/baselines.json"},
      {"relative/state.json", "relative/state.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(stateFileFor(c.configured, environment), c.want) << c.configured;
  EXPECT_EQ(defaultStateFileFor(0, "/home/x"), kDefaultFileWatchStateFile) << "root: the configured default itself";
}

TEST_F(ModuleTest, ServerPatternsReplaceTheDefaults) {
  makeFile(tree1 + "/x.log");
  makeFile(tree1 + "/sub/y.tmp");
  // Files hidden from the first scan must not be newer than its baseline, or they could be listed
  // as changed once the patterns let them in.
  ageTree(tree1);
  auto m = make(config({tree1}));
  m->CollectModuleData();
  // The usual four and x.log. Neither of the .tmp files counts yet.
  EXPECT_EQ(savedState().Paths[tree1].FileCount, 5);

  m->UpdateExcludePatterns({"*.log"});
  auto state = m->GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(strings(state->asMap().at("exclude_patterns")), (Strings{"*.log"}));

  ValueMap data = m->CollectModuleData();
  // Two .tmp files count again, the .log file no longer: one more entry.
  EXPECT_EQ(savedState().Paths[tree1].FileCount, 6);
  EXPECT_TRUE(data["changes_detected"].asBool());
  // Only the net difference is known: two entries appear and one goes, 6 - 5 = 1. The change is
  // detected from the count alone, as no time is newer than the baseline and the list of changed
  // files stays empty.
  EXPECT_EQ(data["added_count"].asInt(), 1);
  EXPECT_TRUE(strings(data["changed_files"]).empty());
}

TEST_F(ModuleTest, CanRunNeedsEnabledAndOneQueryablePath) {
  struct Case {
    bool enabled;
    Strings paths;
    bool canRun;
  };
  // One reachable path is enough even when another is missing. An empty list cannot run, enabled
  // or not.
  const Case cases[] = {
      {true, {tree1}, true},
      {false, {tree1}, false},
      {true, {tmp.file("missing")}, false},
      {true, {tmp.file("missing"), tree2}, true},
      {true, {}, false},
  };
  for (const auto& c : cases) {
    Config cfg = config(c.paths);
    cfg.Enabled = c.enabled;
    EXPECT_EQ(make(cfg)->CanRun(), c.canRun) << c.enabled << " " << c.paths.size();
  }
}

TEST_F(ModuleTest, ContractOperations) {
  auto m = make();
  EXPECT_EQ(m->GetName(), "filewatch");
  auto table = m->GetCommands();
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 3u);
  for (const char* c : {"scan", "reset", "getChanges"}) EXPECT_EQ(table->count(c), 1u) << c;

  auto state = m->GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->asMap(), (ValueMap{{"enabled", Value(true)},
                                      {"paths", Value::strings({tree1, tree2})},
                                      {"exclude_patterns", Value::strings({"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"})}}));

  // Null, plain text and a map of the wrong shape are all accepted, and reconciling reports
  // success with nothing applied. The desired state has no effect on this module.
  for (const Value& desired : {Value(), Value("anything"), Value(ValueMap{{"paths", Value(1)}})}) {
    EXPECT_TRUE(m->ValidateDesiredState(desired));
    auto r = m->ReconcileToDesiredState(desired);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    auto json = toJson(toValue(**r));
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"moduleName\":\"filewatch\",\"changesApplied\":[],\"success\":true}");
  }
  EXPECT_FALSE(pathExists(stateFile)) << "none of these touch the baselines";
}

TEST_F(ModuleTest, ConcurrentCallersSeeConsistentResults) {
  auto m = make();
  m->CollectModuleData();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        // Only the first thread swaps the patterns, while all four collect. The swaps change the
        // entry counts, so whether a collection sees changes depends on timing and is not checked.
        if (i == 0) m->UpdateExcludePatterns(k % 2 ? Strings{"*.tmp"} : Strings{"*.conf"});
        ValueMap d = m->CollectModuleData();
        EXPECT_FALSE(d.contains("errors"));
        auto s = m->GetCurrentState();
        EXPECT_TRUE(s);
        auto g = run(*m, "getChanges");
        EXPECT_TRUE(g);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A whole, decodable file and no leftover temporary show that the saves did not run into each
  // other.
  EXPECT_TRUE(decodeState(readFileOrDie(stateFile)).has_value());
  EXPECT_FALSE(pathExists(stateFile + ".tmp"));
}

TEST(DefaultConfig, WatchesEtcWithoutTemporaryBackupAndShadowFiles) {
  Config c = defaultFileWatchConfig();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Paths, (Strings{"/etc"}));
  EXPECT_TRUE(c.ExcludePatterns.empty()) << "nothing beyond the built-in exclusions";
  // The configured location is resolved for the user and environment running the test, so the
  // expected value is computed rather than written out.
  EXPECT_EQ(stateFileFor(c.StateFile, systemEnvironment()), getDefaultStateFile(systemEnvironment()));
  EXPECT_EQ(effectiveExcludePatterns(c), (Strings{"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"}));
}

TEST(NewFileWatchModule, NeedsItsSection) {
  // Without a section the factory returns an error; it does not fall back to the default
  // configuration.
  auto m = NewFileWatchModule(ModuleContext{}, {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "the filewatch module needs its configuration section");
}

TEST(NewFileWatchModule, ReadsTheSectionItIsGiven) {
  TempDir tmp;
  Config section = defaultFileWatchConfig();
  section.Paths = {tmp.path()};
  section.StateFile = tmp.file("state.json");
  // The module reads through this pointer on later calls, so the section has to live at least as
  // long as the module.
  auto m = NewFileWatchModule(ModuleContext{}, {.section = &section});
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->CanRun());
  section.Enabled = false;  // the section, not a copy of it
  EXPECT_FALSE((*m)->CanRun());
}

}  // namespace
}  // namespace halvora::filewatch
