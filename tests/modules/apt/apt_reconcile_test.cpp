/*
 * Reconciles a faked set of installed packages with a desired configuration and checks four
 * outcomes: the change records, the exact program calls, the log and the update journal on disk.
 * Tests describe the wanted state with desiredOf and withAllow, and most pass it to the fixture's
 * reconcile, which builds a new module for the run. Within one test the recorded program calls add
 * up over several runs, while log_ holds the last run alone. Program answers and journal contents
 * therefore have to be set before the run that should see them.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "apt_fixture.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "support/captured_output.h"

namespace halvora::apt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Three packages in the form printed by apt list: name/suites, version, architecture, flags.
// libssl3 is marked automatic so that the tests can show that such packages are treated like the
// others.
const char* kInstalledBeforeReconcile =
    "Listing...\n"
    "adduser/stable,now 3.134 all [installed]\n"
    "curl/stable,now 7.88.1-10 amd64 [installed]\n"
    "libssl3/stable,stable-security,now 3.0.11-1~deb12u2 amd64 [installed,automatic]\n";

// Builds {"packages": {name: version}}. The order of the list does not carry over to the changes:
// nosuch, curl, nginx in FailedChangesAreRecordedAndRefreshTheCacheOnce come out as curl, nginx,
// nosuch.
Value desiredOf(std::initializer_list<std::pair<const char*, const char*>> packages) {
  ValueMap p;
  for (const auto& [name, version] : packages) p.emplace(name, Value(version));
  return Value(ValueMap{{"packages", Value(std::move(p))}});
}

// Puts allow-unlisted beside "packages", not inside it, so it also works on an empty map. The
// configuration is taken by value, which leaves the caller's copy as it was.
Value withAllow(Value desired, Value allow) {
  desired.asMap().insert_or_assign("allow-unlisted", std::move(allow));
  return desired;
}

// Starts each test with the three packages above installed; a test that needs another listing
// calls setInstalled again before it reconciles.
class ReconcileTest : public AptModuleTest {
 protected:
  ReconcileTest() { setInstalled(kInstalledBeforeReconcile); }

  // Runs a reconciliation and returns its result; log lines go to log_.
  ReconciliationResult reconcile(const Value& desired) {
    // A new module for each run, so changes a test made to the fixture beforehand, such as another
    // stateDirectory, take effect.
    AptModule m = module();
    // Has to exist before the run, since the log is read back from it; being local, it gives each
    // run a log of its own.
    testing::CapturedOutput out;
    auto r = m.ReconcileToDesiredState(desired);
    log_ = out.log();
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a good result.
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && r->has_value());
    // The ASSERT macros cannot be used in a function that returns a value, so after a failed
    // expectation an empty result goes back instead of a dereference of nothing.
    if (!r || !r->has_value()) return {};
    EXPECT_EQ((*r)->ModuleName, "apt");
    return **r;
  }

  // Comparing the whole JSON text also proves which fields are absent, such as oldValue for an
  // install or errorMsg after a success. The "?" matches no expected text, so a failed conversion
  // fails the test.
  std::string changesJson(const ReconciliationResult& r) {
    return toJson(toValue(r.ChangesApplied)).value_or("?");
  }

  // Reads the file anew at each call. Text that does not parse fails the test and yields a null
  // value.
  Value journal() {
    auto parsed = parseJson(testing::readFileOrDie(journalPath()));
    EXPECT_TRUE(parsed);
    return parsed.value_or(Value());
  }

  // Overwritten by each call of reconcile.
  std::string log_;
};

// "latest" is a request and not a version, so it must not reach apt-get as nginx=latest. As nginx
// is not installed there is nothing to compare, and apt-cache is not asked.
TEST_F(ReconcileTest, LatestNotInstalledIsInstalledByBareName) {
  ReconciliationResult r = reconcile(desiredOf({{"nginx", "latest"}}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(changesJson(r), R"([{"action":"install","resource":"nginx","newValue":"latest","success":true}])");
  EXPECT_EQ(calls("apt-get"), (Calls{{"install", "-y", "nginx"}, {"update"}}));
  // One entry per apt-get call: the install must not stop for questions, the refresh leaves the
  // variable unset.
  EXPECT_EQ(frontends("apt-get"), (std::vector<std::string>{"noninteractive", "unset"}));
  EXPECT_TRUE(calls("apt-cache").empty());
  EXPECT_THAT(log_, HasSubstr(" Installing package: nginx=latest\n"));
  EXPECT_THAT(log_, HasSubstr(" Updating APT package cache...\n"));

  Value j = journal();
  const Value* entry = j.find("packages") ? j.find("packages")->find("nginx") : nullptr;
  ASSERT_NE(entry, nullptr);
  // The journal keeps the word that was asked for, not the version that was installed.
  EXPECT_EQ(*entry->findString("version"), "latest");
  auto stamp = parseRfc3339(*entry->findString("timestamp"));
  ASSERT_TRUE(stamp);
  // Ten minutes of tolerance either way, enough for a slow machine but not for a stamp in the
  // wrong unit.
  EXPECT_LT(std::abs(stamp->seconds - TimePoint::now().seconds), 600);
}

TEST_F(ReconcileTest, SatisfiedVersionsAreLeftAlone) {
  // An exact match needs no tool and no log line at all.
  ReconciliationResult exact = reconcile(desiredOf({{"curl", "7.88.1-10"}, {"adduser", "3.134"}}));
  EXPECT_TRUE(exact.Success);
  EXPECT_FALSE(exact.ChangesApplied.has_value());
  // The refresh follows changes, so a run without any must not touch apt-get.
  EXPECT_TRUE(calls("apt-get").empty()) << "no change, no cache refresh";
  EXPECT_TRUE(calls("apt-cache").empty());
  EXPECT_EQ(log_, "");

  // "latest" (or empty) with a candidate equal to the installed version.
  setPolicy({{"curl", "7.88.1-10"}});
  for (const char* latest : {"latest", ""}) {
    ReconciliationResult r = reconcile(desiredOf({{"curl", latest}}));
    EXPECT_FALSE(r.ChangesApplied.has_value());
    EXPECT_THAT(log_, HasSubstr(" Package curl already at latest available version: 7.88.1-10\n"));
  }
  // One policy query for each of the two runs; the exact versions above added none.
  EXPECT_EQ(calls("apt-cache"), (Calls{{"policy", "curl"}, {"policy", "curl"}}));
  EXPECT_TRUE(calls("apt-get").empty());
  struct stat st {};
  // stat fails because the file was never created.
  EXPECT_NE(::stat(journalPath().c_str(), &st), 0) << "no journal without an install";
}

// The installed version is compared with the candidate for "latest" and with the given version
// otherwise. For curl, 7.88.1-10 differs from 7.88.1-10+deb12u5, so an update follows, and
// newValue still says "latest".
TEST_F(ReconcileTest, NewerCandidateOrOtherVersionUpdates) {
  setPolicy({{"curl", "7.88.1-10+deb12u5"}});
  ReconciliationResult latest = reconcile(desiredOf({{"curl", "latest"}}));
  EXPECT_EQ(changesJson(latest),
            R"([{"action":"update","resource":"curl","oldValue":"7.88.1-10","newValue":"latest","success":true}])");
  EXPECT_THAT(log_, HasSubstr(" Update available for curl: current=7.88.1-10, available=7.88.1-10+deb12u5\n"));
  EXPECT_THAT(log_, HasSubstr(" Updating package: curl from 7.88.1-10 to latest\n"));

  ReconciliationResult exact = reconcile(desiredOf({{"adduser", "3.135"}}));
  EXPECT_EQ(changesJson(exact),
            R"([{"action":"update","resource":"adduser","oldValue":"3.134","newValue":"3.135","success":true}])");
  // The calls of both runs: "latest" installs by bare name, an exact version as name=version, and
  // each run ends with its own refresh.
  EXPECT_EQ(calls("apt-get"),
            (Calls{{"install", "-y", "curl"}, {"update"}, {"install", "-y", "adduser=3.135"}, {"update"}}));
  EXPECT_EQ(calls("apt-cache"), (Calls{{"policy", "curl"}})) << "an exact version needs no policy";

  Value j = journal();
  // The second run added adduser to the journal without losing the entry from the first.
  EXPECT_EQ(*j.find("packages")->find("curl")->findString("version"), "latest");
  EXPECT_EQ(*j.find("packages")->find("adduser")->findString("version"), "3.135");
}

// Two ways of not knowing the candidate: apt-cache answers "(none)", or it fails. Both must lead
// to an update attempt with a warning rather than to a package silently left as it is.
TEST_F(ReconcileTest, UnknownCandidateAssumesAnUpdateIsNeeded) {
  setPolicy({{"curl", "(none)"}});
  ReconciliationResult none = reconcile(desiredOf({{"curl", "latest"}}));
  ASSERT_TRUE(none.ChangesApplied);
  EXPECT_EQ(none.ChangesApplied->size(), 1u);
  EXPECT_THAT(log_, HasSubstr(" Warning: could not get APT available version for curl (assuming update needed): "
                              "no candidate version available\n"));

  // Without an entry for curl the faked apt-cache exits with status 100, which shows up in the
  // warning.
  setPolicy({});
  reconcile(desiredOf({{"curl", "latest"}}));
  EXPECT_THAT(log_, HasSubstr(" Warning: could not get APT available version for curl (assuming update needed): "
                              "apt-cache policy failed: exit status 100\n"));
}

// "-" asks for absence. telnet is not installed, so that wish is already met and leaves no record,
// no call and no log line.
TEST_F(ReconcileTest, DashRemovesOnlyInstalledPackages) {
  ReconciliationResult r = reconcile(desiredOf({{"curl", "-"}, {"telnet", "-"}}));
  EXPECT_EQ(changesJson(r), R"([{"action":"remove","resource":"curl","oldValue":"7.88.1-10","success":true}])");
  EXPECT_EQ(calls("apt-get"), (Calls{{"remove", "-y", "curl"}, {"update"}}));
  EXPECT_EQ(frontends("apt-get").front(), "noninteractive");
  EXPECT_THAT(log_, HasSubstr(" Removing package: curl\n"));
  EXPECT_THAT(log_, Not(HasSubstr("telnet")));

  ReconciliationResult nothing = reconcile(desiredOf({{"telnet", "-"}}));
  EXPECT_FALSE(nothing.ChangesApplied.has_value());
  // Still the remove and the update of the first run.
  EXPECT_EQ(calls("apt-get").size(), 2u) << "no change, no refresh";
}

// Removal of unlisted packages needs the boolean false. A missing key, true, the string "false"
// and the number 0 all keep them, so a wrongly typed setting cannot empty a host.
TEST_F(ReconcileTest, UnlistedPackagesStayUnlessAllowUnlistedIsFalse) {
  for (Value allow : {Value(), Value(true), Value("false"), Value(0)}) {
    Value desired = desiredOf({{"curl", "7.88.1-10"}});
    // Null stands for leaving the key out; it is not written into the configuration.
    if (!allow.isNull()) desired = withAllow(desired, allow);
    ReconciliationResult r = reconcile(desired);
    EXPECT_FALSE(r.ChangesApplied.has_value()) << toJson(allow).value_or("?");
  }
  EXPECT_TRUE(calls("apt-get").empty());

  // There is no "packages" key here at all, so nothing is listed and all three installed packages
  // go.
  ReconciliationResult all = reconcile(withAllow(Value(ValueMap{}), Value(false)));
  ASSERT_TRUE(all.ChangesApplied);
  EXPECT_EQ(all.ChangesApplied->size(), 3u) << "automatic packages included";
  EXPECT_THAT(log_, HasSubstr(" Removing unlisted package: libssl3\n"));
  // Three removals in name order share one refresh at the end.
  EXPECT_EQ(calls("apt-get"),
            (Calls{{"remove", "-y", "adduser"}, {"remove", "-y", "curl"}, {"remove", "-y", "libssl3"}, {"update"}}));
}

// A package named with "-" counts as listed, so curl is removed once through its own entry and not
// a second time as unlisted. adduser is already at 3.134 and stays, which leaves libssl3 as the
// one unlisted package.
TEST_F(ReconcileTest, NamedPackagesAreNotUnlisted) {
  ReconciliationResult r =
      reconcile(withAllow(desiredOf({{"adduser", "3.134"}, {"curl", "-"}}), Value(false)));
  EXPECT_EQ(changesJson(r),
            R"([{"action":"remove","resource":"curl","oldValue":"7.88.1-10","success":true},)"
            R"({"action":"remove","resource":"libssl3","oldValue":"3.0.11-1~deb12u2","success":true}])");
  EXPECT_THAT(log_, Not(HasSubstr("Removing unlisted package: curl")));
}

TEST_F(ReconcileTest, FailedChangesAreRecordedAndRefreshTheCacheOnce) {
  // Each pair is a command pattern and the error it fails with. The star is needed because the
  // exact version makes the argument nosuch=1.0; nginx matches no pattern and succeeds.
  setAptGet({{"install:nosuch*", "E: Unable to locate package nosuch\n"},
             {"remove:curl", "E: held package\n"},
             {"update:", "E: Could not get lock /var/lib/apt/lists/lock\n"}});
  ReconciliationResult r = reconcile(desiredOf({{"nosuch", "1.0"}, {"curl", "-"}, {"nginx", "latest"}}));
  EXPECT_TRUE(r.Success) << "single failures show in their records only";
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(changesJson(r),
            R"([{"action":"remove","resource":"curl","oldValue":"7.88.1-10","success":false,)"
            R"("errorMsg":"apt remove failed: exit status 100, output: E: held package\n"},)"
            R"({"action":"install","resource":"nginx","newValue":"latest","success":true},)"
            R"({"action":"install","resource":"nosuch","newValue":"1.0","success":false,)"
            R"("errorMsg":"apt install failed: exit status 100, output: E: Unable to locate package nosuch\n"}])");
  Calls apt = calls("apt-get");
  // Three attempted changes, two of them failed, still give one refresh, and it comes after them
  // all. Its own failure becomes a warning and leaves Success true.
  EXPECT_EQ(std::count(apt.begin(), apt.end(), std::vector<std::string>{"update"}), 1);
  EXPECT_EQ(apt.back(), std::vector<std::string>{"update"});
  EXPECT_THAT(log_, HasSubstr(" Warning: failed to update APT cache: apt update failed: exit status 100, output: "
                              "E: Could not get lock /var/lib/apt/lists/lock\n"));

  Value j = journal();
  EXPECT_EQ(j.find("packages")->asMap().size(), 1u) << "only successful changes are journalled";
  EXPECT_NE(j.find("packages")->find("nginx"), nullptr);
}

// Without the current list nothing can be compared, so the run stops before any change. The
// failure is carried in the result's Success and ErrorMessage, not as an error of the call, which
// is why reconcile's own checks still pass.
TEST_F(ReconcileTest, UnreadablePackageListFailsTheResultWithoutChanges) {
  setInstalled("", 100);
  ReconciliationResult r = reconcile(desiredOf({{"nginx", "latest"}}));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.ErrorMessage, "Failed to get current packages: running apt list: exit status 100");
  EXPECT_FALSE(r.ChangesApplied.has_value());
  EXPECT_TRUE(calls("apt-get").empty());
}

// A configuration of the wrong type is an error of the call itself, so the module is used
// directly; reconcile would report the error as a test failure. A string, null and a list are
// tried.
TEST_F(ReconcileTest, NonMapConfigurationIsAnError) {
  AptModule m = module();
  for (const Value& v : {Value("x"), Value(), Value(ValueList{})}) {
    auto r = m.ReconcileToDesiredState(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid apt configuration type");
  }
}

TEST_F(ReconcileTest, CorruptJournalIsReplacedAtTheNextInstall) {
  // JSON cut off in the middle, as after an interrupted write.
  state_.write("lib/halvora_agent/update_journal.json", "{\"packages\": {\"old\": ");
  reconcile(desiredOf({{"nginx", "latest"}}));
  EXPECT_THAT(log_, HasSubstr(" Warning: corrupted update journal, starting fresh: "));
  Value j = journal();
  ASSERT_TRUE(j.find("packages"));
  // The lost "old" entry is not carried over; the new journal holds nginx alone.
  EXPECT_EQ(j.find("packages")->asMap().size(), 1u);
  EXPECT_NE(j.find("packages")->find("nginx"), nullptr);

  // A journal of the wrong shape counts as corrupt too.
  state_.write("lib/halvora_agent/update_journal.json", R"({"packages": {"old": {"timestamp": "yesterday"}}})");
  // That text parses as JSON, but the entry has no version and its timestamp is not a time.
  reconcile(desiredOf({{"wget", "latest"}}));
  EXPECT_THAT(log_, HasSubstr(" Warning: corrupted update journal, starting fresh: "));
  EXPECT_EQ(journal().find("packages")->asMap().size(), 1u);
}

// An install replaces its own entry and leaves the others exactly as they were written. The zsh
// stamp has a fraction and an offset, so rewriting it in UTC or dropping the .5 would show in the
// comparison.
TEST_F(ReconcileTest, JournalKeepsOtherEntriesAndItsForm) {
  state_.write("lib/halvora_agent/update_journal.json",
               R"({"packages":{"zsh":{"version":"5.9-4","timestamp":"2024-03-01T10:00:00.5+01:00"},)"
               R"("nginx":{"version":"1.0","timestamp":"2024-01-01T00:00:00Z"}}})");
  reconcile(desiredOf({{"nginx", "1.22.1-9"}}));
  std::string text = testing::readFileOrDie(journalPath());
  // Indented by two blanks, keys ascending, fields in record order, no
  // trailing line break; the replaced entry carries the new time.
  const std::string head = "{\n  \"packages\": {\n    \"nginx\": {\n      \"version\": \"1.22.1-9\",\n      \"timestamp\": \"";
  // The time of the install is unknown, so the text is checked as head, stamp and tail, with
  // whatever lies between the two fixed parts taken as the stamp.
  ASSERT_EQ(text.substr(0, head.size()), head);
  const std::string tail =
      "\"\n    },\n    \"zsh\": {\n      \"version\": \"5.9-4\",\n      \"timestamp\": \"2024-03-01T10:00:00.5+01:00\"\n"
      "    }\n  }\n}";
  // Has to hold before the subtractions below, which are unsigned and would wrap on a shorter
  // text.
  ASSERT_GE(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  std::string stamp = text.substr(head.size(), text.size() - head.size() - tail.size());
  EXPECT_TRUE(parseRfc3339(stamp)) << stamp;

  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(state_.file("lib/halvora_agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(::access((journalPath() + ".tmp").c_str(), F_OK), 0) << "no temporary file left behind";
}

// The journal is a record beside the change, not a condition for it: nginx is still installed and
// reported as a success.
TEST_F(ReconcileTest, JournalFailuresOnlyWarn) {
  state_.write("blocker", "a file where the journal directory should be");
  // A regular file in place of the directory makes mkdir fail with "not a directory", whichever
  // user runs the test.
  context_.stateDirectory = state_.file("blocker");
  ReconciliationResult r = reconcile(desiredOf({{"nginx", "latest"}}));
  EXPECT_TRUE(r.Success);
  ASSERT_TRUE(r.ChangesApplied);
  EXPECT_TRUE((*r.ChangesApplied)[0].Success);
  EXPECT_THAT(log_, HasSubstr(" Warning: failed to load update journal: failed to create journal directory: mkdir " +
                              state_.file("blocker") + ": not a directory\n"));
}

}  // namespace
}  // namespace halvora::apt
