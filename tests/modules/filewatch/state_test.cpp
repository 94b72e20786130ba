/*
 * Checks how baselines are stored and read back. encodeState and decodeState turn a State into
 * JSON text and back, while BaselineStore holds one State in memory between Load and Save. Load
 * makes the directory and starts fresh when the file is absent or damaged, updates change only the
 * memory, and Save writes a .tmp file and renames it over the real one. Save needs a state, which
 * either Load or a first UpdatePathState provides. Later tests feed scanner results through the
 * store and check where the file lies by default.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/fs.h"
#include "modules/filewatch/tree_scanner.h"
#include "modules/filewatch/baseline_store.h"
#include "modules/filewatch/tree_fixture.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace halvora::filewatch {
namespace {

using halvora::testing::readFileOrDie;
using halvora::testing::TempDir;
using halvora::testing::writeFile;
using namespace halvora::filewatch::testing;

TEST(StateFile, ExactBytes) {
  State state = freshState();
  // The paths are added in reverse, yet /etc must come first in the text. The second time is an
  // hour before the first, 06:50:22 in UTC, and its offset of 7200 seconds makes it
  // 08:50:22+02:00.
  state.Paths["/var/www"] = PathState{TimePoint::fromUnix(1781596222, 500000000, 0),
                                      TimePoint::fromUnix(1781592622, 123456789, 7200), 42, ""};
  state.Paths["/etc"] = PathState{TimePoint::fromUnix(1781596222, 0, 0), TimePoint{}, 0, ""};
  auto text = encodeState(state);
  ASSERT_TRUE(text);
  // Fractions lose their trailing zeros (.5) and vanish when zero, an unset time is written as
  // year 1, and no newline follows the last brace.
  EXPECT_EQ(*text,
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"paths\": {\n"
            "    \"/etc\": {\n"
            "      \"last_check\": \"2026-06-16T07:50:22Z\",\n"
            "      \"last_modified\": \"0001-01-01T00:00:00Z\",\n"
            "      \"file_count\": 0,\n"
            "      \"baseline_hash\": \"\"\n"
            "    },\n"
            "    \"/var/www\": {\n"
            "      \"last_check\": \"2026-06-16T07:50:22.5Z\",\n"
            "      \"last_modified\": \"2026-06-16T08:50:22.123456789+02:00\",\n"
            "      \"file_count\": 42,\n"
            "      \"baseline_hash\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto empty = encodeState(freshState());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{\n  \"version\": \"1.0\",\n  \"paths\": {}\n}");
}

TEST(StateFile, DecodesWhatItWrites) {
  State state = freshState();
  // Takes both ends of the nanosecond range and an offset on each side of UTC, where a formatting
  // or sign error would show.
  state.Paths["/a"] = PathState{TimePoint::fromUnix(1700000000, 1, 3600), TimePoint::fromUnix(1700000000, 999999999, -18000),
                                7, ""};
  auto back = decodeState(encodeState(state).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, "1.0");
  ASSERT_EQ(back->Paths.count("/a"), 1u);
  const PathState& p = back->Paths["/a"];
  EXPECT_EQ(p.LastCheck, state.Paths["/a"].LastCheck);
  EXPECT_EQ(p.LastModified, state.Paths["/a"].LastModified);
  // The offset is checked separately, so the zone the time was written in must survive and not
  // just the instant.
  EXPECT_EQ(p.LastModified.offset, -18000);
  EXPECT_EQ(p.FileCount, 7);
}

TEST(StateFile, DamagedTextIsRejectedAndLenientFormsAccepted) {
  // Covers text that is not JSON, a top level that is not an object, and fields of the wrong type
  // at either depth. A fractional file count is refused, not rounded.
  const char* damaged[] = {
      "", "not json", "{", "[]", "\"x\"", "{\"version\": 5}", "{\"paths\": []}",
      "{\"paths\": {\"/a\": {\"file_count\": \"x\"}}}", "{\"paths\": {\"/a\": {\"last_check\": \"yesterday\"}}}",
      "{\"paths\": {\"/a\": {\"file_count\": 1.5}}}",
  };
  for (const char* text : damaged) EXPECT_FALSE(decodeState(text)) << text;

  auto nullPaths = decodeState("{\"version\": \"0.9\", \"paths\": null}");
  ASSERT_TRUE(nullPaths);
  EXPECT_EQ(nullPaths->Version, "0.9");
  EXPECT_TRUE(nullPaths->Paths.empty());

  auto folded = decodeState("{\"Version\": \"2\", \"Paths\": {\"/x\": {\"File_Count\": 3}}}");
  ASSERT_TRUE(folded) << "keys match regardless of case";
  EXPECT_EQ(folded->Version, "2");
  EXPECT_EQ(folded->Paths["/x"].FileCount, 3);
  // Fields absent from an entry stay at their zero values.
  EXPECT_TRUE(folded->Paths["/x"].LastModified.isZero());
}

class BaselineStoreTest : public ::testing::Test {
 protected:
  std::string stateFile() const { return tmp.file("state/filewatch.json"); }
  // Every call gives a new store over the same file, so two of them behave like two runs of the
  // process that share only what was saved.
  BaselineStore manager() { return BaselineStore(stateFile(), clock); }
  halvora::testing::FakeClock clock{TimePoint::fromUnix(1781596222, 42, 0)};
  TempDir tmp;
};

TEST_F(BaselineStoreTest, LoadCreatesTheDirectoryAndStartsFresh) {
  // Permissions of new directories and files depend on the umask, which belongs to the whole
  // process. It is fixed for the call so that 0755 is predictable, then put back.
  mode_t old = ::umask(022);
  BaselineStore m = manager();
  ASSERT_TRUE(m.Load());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("state").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_TRUE(m.state());
  EXPECT_EQ(m.state()->Version, "1.0");
  EXPECT_TRUE(m.state()->Paths.empty());
  EXPECT_FALSE(pathExists(stateFile())) << "loading writes nothing";
}

TEST_F(BaselineStoreTest, DamagedFileStartsFresh) {
  BaselineStore m = manager();
  ASSERT_TRUE(m.Load());
  // A good file is saved first, so the test also shows that loading a damaged one discards the
  // baseline still held in memory.
  m.UpdatePathState("/a", TimePoint{}, 1);
  ASSERT_TRUE(m.Save());
  writeFile(stateFile(), "{\"version\": \"1.0\", \"paths\": {\"/a\": ");
  // Damaged content is no error: Load succeeds with an empty state. Only failures to make the
  // directory or read the file are reported, as the next test shows.
  ASSERT_TRUE(m.Load());
  EXPECT_FALSE(m.GetPathState("/a"));
  EXPECT_EQ(m.state()->Version, "1.0");
}

TEST_F(BaselineStoreTest, LoadFailures) {
  writeFile(tmp.file("plain"), "");
  // The parent of this state file is a regular file, so the directory cannot be made.
  BaselineStore underFile(tmp.file("plain/filewatch.json"), clock);
  auto s = underFile.Load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to create state directory: mkdir " + tmp.file("plain") + ": not a directory");

  ASSERT_EQ(::mkdir(tmp.file("isdir").c_str(), 0755), 0);
  BaselineStore onDir(tmp.file("isdir"), clock);
  s = onDir.Load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to read state file: read " + tmp.file("isdir") + ": is a directory");
}

TEST_F(BaselineStoreTest, SaveReplacesTheFileAndLeavesNoTemporary) {
  BaselineStore m = manager();
  // Neither Load nor UpdatePathState has run, so there is no state, and Save refuses instead of
  // writing an empty file.
  auto s = m.Save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no state to save");

  ASSERT_TRUE(m.Load());
  m.UpdatePathState("/b", TimePoint::fromUnix(1700000000, 5), 2);
  m.UpdatePathState("/a", TimePoint::fromUnix(1700000001), 3);
  mode_t old = ::umask(022);
  ASSERT_TRUE(m.Save());
  ::umask(old);
  EXPECT_FALSE(pathExists(stateFile() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string text = readFileOrDie(stateFile());
  EXPECT_EQ(text, encodeState(*m.state()).value());
  // Paths are written in sorted order, although /b was added first.
  EXPECT_LT(text.find("\"/a\""), text.find("\"/b\""));
  // The check time comes from the clock, and its 42 nanoseconds are padded to nine digits.
  EXPECT_NE(text.find("\"last_check\": \"2026-06-16T07:50:22.000000042Z\""), std::string::npos);
}

TEST_F(BaselineStoreTest, SaveFailuresKeepThePreviousFile) {
  BaselineStore m = manager();
  ASSERT_TRUE(m.Load());
  m.UpdatePathState("/a", TimePoint{}, 1);
  ASSERT_TRUE(m.Save());
  const std::string before = readFileOrDie(stateFile());
  m.UpdatePathState("/a", TimePoint{}, 2);

  // Something in the way of the temporary file.
  ASSERT_EQ(::mkdir((stateFile() + ".tmp").c_str(), 0755), 0);
  writeFile(stateFile() + ".tmp/blocker", "");
  auto s = m.Save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "failed to write temp state file: remove " + stateFile() + ".tmp: is a directory");
  // The count of 2 never reached the disk. The old file is touched only by the final rename, which
  // a failed temporary write does not get to.
  EXPECT_EQ(readFileOrDie(stateFile()), before);
  halvora::testing::removeTree(stateFile() + ".tmp");

  // A directory where the state file should be: the rename fails.
  BaselineStore other(tmp.file("state/other.json"), clock);
  // Creates a state without a Load. The directory already exists, made by the other store above.
  other.UpdatePathState("/a", TimePoint{}, 1);
  ASSERT_EQ(::mkdir(tmp.file("state/other.json").c_str(), 0755), 0);
  s = other.Save();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to rename temp state file: rename " + tmp.file("state/other.json") +
                                     ".tmp " + tmp.file("state/other.json") + ": is a directory");
  EXPECT_FALSE(pathExists(tmp.file("state/other.json.tmp"))) << "the temporary file is removed";
}

TEST_F(BaselineStoreTest, BaselineUpdatesResetsAndVersion) {
  BaselineStore m = manager();
  EXPECT_FALSE(m.GetPathState("/a")) << "no state yet";
  // Unlike an update, a reset does not bring a state into being.
  m.ResetPathState("/a");  // without a state: nothing happens
  EXPECT_FALSE(m.state());

  m.UpdatePathState("/a", TimePoint::fromUnix(5), 1);
  ASSERT_TRUE(m.state());
  EXPECT_EQ(m.state()->Version, "1.0");
  // A second update replaces the entry as a whole; times and counts are not merged.
  m.UpdatePathState("/a", TimePoint::fromUnix(9), 4);
  auto a = m.GetPathState("/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->LastCheck, TimePoint::fromUnix(1781596222, 42));
  EXPECT_EQ(a->LastModified, TimePoint::fromUnix(9));
  EXPECT_EQ(a->FileCount, 4);
  EXPECT_EQ(a->BaselineHash, "");

  m.ResetPathState("/a");
  // Resetting a path without a baseline is harmless.
  m.ResetPathState("/never");
  EXPECT_FALSE(m.GetPathState("/a"));

  // A loaded state keeps the version it names.
  ASSERT_EQ(::mkdir(tmp.file("state").c_str(), 0755), 0);
  writeFile(stateFile(), "{\"version\": \"0.5\", \"paths\": {\"/z\": {\"file_count\": 2}}}");
  ASSERT_TRUE(m.Load());
  // Version 1.0 is given only to a state that starts fresh. Loading also replaces whatever was in
  // memory.
  EXPECT_EQ(m.state()->Version, "0.5");
  EXPECT_EQ(m.GetPathState("/z")->FileCount, 2);
}

TEST_F(BaselineStoreTest, NanosecondTimesSurviveTheStateFile) {
  const std::string tree = tmp.file("tree");
  makeDir(tree);
  makeFile(tree + "/f");
  ageTree(tree);
  // Makes this file the newest entry with a fraction in its time. Were the fraction lost in the
  // state file, the baseline would lie 0.123456789 seconds before the file, and the second scan
  // would report a change that never happened.
  setMtime(tree + "/f", kOldSeconds + 1, 123456789);
  TreeScanner scanner({});
  auto first = scanner.Scan(tree, PathState{}, false);
  ASSERT_TRUE(first);

  BaselineStore writer = manager();
  ASSERT_TRUE(writer.Load());
  writer.UpdatePathState(tree, first->LastModified, first->FileCount);
  ASSERT_TRUE(writer.Save());
  EXPECT_NE(readFileOrDie(stateFile()).find(".123456789"), std::string::npos);

  // A separate store, so the baseline can come only from the file.
  BaselineStore reader = manager();
  ASSERT_TRUE(reader.Load());
  auto base = reader.GetPathState(tree);
  ASSERT_TRUE(base);
  EXPECT_EQ(base->LastModified, mtimeOf(tree + "/f"));
  auto again = scanner.Scan(tree, *base, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->ChangesDetected);
  EXPECT_TRUE(again->ChangedFiles.empty());
}

TEST(DefaultStateFile, DependsOnUserAndHome) {
  struct Case {
    uid_t uid;
    const char* home;
    std::string expected;
  };
  // Root gets the system path whatever its home is. Other users get a hidden directory below their
  // home, with doubled and trailing slashes removed, or the current directory when the home is
  // empty or unset.
  const Case cases[] = {
      {0, "/root", "/var/lib/halvora_agent/filewatch.json"},
      {1000, "/home/u", "/home/u/.halvora_agent/filewatch_state.json"},
      {1000, "/home//u/", "/home/u/.halvora_agent/filewatch_state.json"},
      {1000, "rel", "rel/.halvora_agent/filewatch_state.json"},
      {1000, "", "./filewatch_state.json"},
      {1000, nullptr, "./filewatch_state.json"},
  };
  for (const auto& c : cases) {
    // A null home is replaced for the message, since streaming a null character pointer is
    // undefined.
    EXPECT_EQ(defaultStateFileFor(c.uid, c.home), c.expected) << c.uid << " " << (c.home ? c.home : "(unset)");
  }
}

}  // namespace
}  // namespace halvora::filewatch
