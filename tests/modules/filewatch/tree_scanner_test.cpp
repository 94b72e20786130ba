/*
 * Checks what TreeScanner counts, which paths it reports as changed, and how the entry counts turn
 * into added and deleted figures, on real trees on disk. Most tests start from the fixture tree,
 * whose entries share one old time; those about changes take a first scan as the baseline, alter
 * the tree and scan again against it. Tests that need another layout build it in a TempDir of
 * their own. decideChanges is also driven straight from a table, with no files at all.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "modules/filewatch/tree_scanner.h"
#include "modules/filewatch/tree_fixture.h"
#include "support/test_support.h"

namespace halvora::filewatch {
namespace {

using halvora::testing::TempDir;
using namespace halvora::filewatch::testing;

using Strings = std::vector<std::string>;

// Reads /proc, so it works on Linux only. The iterator's own descriptor is in the count on each
// call, so only the comparison of two calls means anything, not the number itself.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A watched tree "w" in a temp directory, every entry with an old time:
//   w/ a.txt  b.tmp  c.conf~  sub.d/ (d.txt  e.log)
class TreeScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.file("w");
    makeDir(root);
    makeFile(root + "/a.txt");
    makeFile(root + "/b.tmp");
    makeFile(root + "/c.conf~");
    makeDir(root + "/sub.d");
    makeFile(root + "/sub.d/d.txt");
    makeFile(root + "/sub.d/e.log");
    // Comes last because creating an entry gives its directory the current time; aged any earlier,
    // w and sub.d would be newer than the files in them.
    ageTree(root);
  }

  // A null previous stands for a first scan: an empty PathState goes in with the flag false. A
  // failed scan is recorded as a test failure and an empty result is returned, so the calling test
  // still runs on.
  TreeScanResult scan(const Strings& patterns, const PathState* previous = nullptr) const {
    auto r = TreeScanner(patterns).Scan(root, previous ? *previous : PathState{}, previous != nullptr);
    if (!r) ADD_FAILURE() << r.error().message();
    return r.value_or(TreeScanResult{});
  }

  // The baseline a collection would record from a scan.
  static PathState baselineOf(const TreeScanResult& r) { return PathState{TimePoint::nowUtc(), r.LastModified, r.FileCount, ""}; }

  TempDir tmp;
  std::string root;
};

// The whole tree is 7 entries with the root. The patterns "*.tmp" and "*~" take away b.tmp and
// c.conf~ and leave 5; "sub.d" takes the directory and its two files and leaves 4; "/sub.d/"
// spares the directory itself and leaves 5. When nothing is counted, the newest time must stay the
// zero time.
TEST_F(TreeScannerTest, CountsEveryEntryNotExcluded) {
  struct Case {
    Strings patterns;
    int64_t count;
  };
  const Case cases[] = {
      {{}, 7},
      {{"*.tmp", "*~"}, 5},
      {{"sub.d"}, 4},      // a directory goes with everything below it
      {{"/sub.d/"}, 5},    // only what lies below the directory
      {{"*.log"}, 6},
      {{""}, 0},           // excludes the root too
      {{"*"}, 0},
  };
  for (const auto& c : cases) {
    TreeScanResult r = scan(c.patterns);
    EXPECT_EQ(r.FileCount, c.count) << (c.patterns.empty() ? "(none)" : c.patterns[0]);
    if (c.count == 0) {
      EXPECT_TRUE(r.LastModified.isZero());
      EXPECT_EQ(r.LastModified.offset, 0);
    }
  }
}

// One file below the root gets the newest time, and the scan must carry it into LastModified to
// the nanosecond. With the flag false nothing is reported as changed or added, although all 7
// entries are new to the scanner.
TEST_F(TreeScannerTest, FirstScanMeasuresOnly) {
  setMtime(root + "/sub.d/e.log", kOldSeconds + 50, 123456789);
  TreeScanResult r = scan({});
  EXPECT_EQ(r.Path, root);
  EXPECT_EQ(r.FileCount, 7);
  EXPECT_EQ(r.LastModified, TimePoint::fromUnix(kOldSeconds + 50, 123456789));
  EXPECT_FALSE(r.ChangesDetected);
  EXPECT_TRUE(r.ChangedFiles.empty());
  EXPECT_EQ(r.AddedCount, 0);
  EXPECT_EQ(r.DeletedCount, 0);
}

TEST_F(TreeScannerTest, WalksDepthFirstInByteOrderOfNames) {
  TempDir t;
  const std::string w = t.file("order");
  makeDir(w);
  for (const char* name : {"b", "B", "a-b", "\xc3\xa9t\xc3\xa9", "z"}) makeFile(w + "/" + name);
  makeDir(w + "/a");
  makeFile(w + "/a/y");
  makeFile(w + "/a/x");
  ageTree(w);
  // The recorded time lies one second before that of every entry, so each one counts as changed
  // and ChangedFiles shows the complete walk order.
  PathState older{TimePoint{}, TimePoint::fromUnix(kOldSeconds - 1), 8, ""};
  auto r = TreeScanner({}).Scan(w, older, true);
  ASSERT_TRUE(r) << r.error().message();
  // "a" and what lies below it come before "a-b", although '-' sorts before '/';
  // the non-ASCII name sorts after "z" by its bytes.
  EXPECT_EQ(r->ChangedFiles, (Strings{w, w + "/B", w + "/a", w + "/a/x", w + "/a/y", w + "/a-b", w + "/b",
                                      w + "/z", w + "/\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(r->FileCount, 9);
}

TEST_F(TreeScannerTest, RootPathIsReportedAsGivenAndChildrenCleaned) {
  // Only a.txt and the root are newer than the recorded time, so the list shows both spellings:
  // the root keeps its two trailing slashes, the child path has a single one.
  setMtime(root + "/a.txt", kOldSeconds + 10);
  setMtime(root, kOldSeconds + 10);
  PathState older{TimePoint{}, TimePoint::fromUnix(kOldSeconds), 7, ""};
  auto r = TreeScanner({}).Scan(root + "//", older, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ChangedFiles, (Strings{root + "//", root + "/a.txt"}));
}

TEST_F(TreeScannerTest, SymbolicLinksAreExaminedAsThemselves) {
  TempDir outside;
  makeFile(outside.file("hidden1"));
  makeFile(outside.file("hidden2"));
  makeSymlink(outside.path(), root + "/to-dir");
  makeSymlink("/nonexistent/target", root + "/dangling");
  // Run again because the two new links carry the current time and creating them has also renewed
  // the root's. It ages the links themselves, not what they point at.
  ageTree(root);
  setMtime(root + "/to-dir", kOldSeconds + 100, 5);
  TreeScanResult r = scan({});
  EXPECT_EQ(r.FileCount, 9) << "each link counts once and is not descended into";
  EXPECT_EQ(r.LastModified, TimePoint::fromUnix(kOldSeconds + 100, 5)) << "the link's own time";
}

// The link leads to a tree of 7 entries but gives 1: as a root, too, a link is counted and not
// entered.
TEST_F(TreeScannerTest, SymlinkedRootCountsOnce) {
  const std::string link = tmp.file("link");
  makeSymlink(root, link);
  auto r = TreeScanner({}).Scan(link, PathState{}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FileCount, 1);
}

// The pattern is the scanned path itself, first for a directory and then for a file. Excluding the
// root is a successful scan of nothing, not an error.
TEST_F(TreeScannerTest, ExcludedRootCountsNothing) {
  for (const std::string& path : {root, root + "/a.txt"}) {
    auto r = TreeScanner({path}).Scan(path, PathState{}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FileCount, 0) << path;
    EXPECT_TRUE(r->LastModified.isZero());
  }
}

TEST_F(TreeScannerTest, SingleFileRootCountsOnce) {
  auto r = TreeScanner({}).Scan(root + "/a.txt", PathState{}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FileCount, 1);
}

// A missing root is an error, not an empty result. The message wraps that of the failed query,
// which stays reachable through cause().
TEST_F(TreeScannerTest, MissingPathFailsWithTheQueryError) {
  const std::string missing = tmp.file("missing");
  auto r = TreeScanner({}).Scan(missing, PathState{}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path not accessible: stat " + missing + ": no such file or directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "stat " + missing + ": no such file or directory");

  // As a root, a link without a target fails, while the same kind of link inside a tree counts as
  // an entry. The error names the link, not its target.
  makeSymlink(missing, tmp.file("dangling"));
  auto d = TreeScanner({}).Scan(tmp.file("dangling"), PathState{}, false);
  ASSERT_FALSE(d) << "the query follows links";
  EXPECT_EQ(d.error().message(), "path not accessible: stat " + tmp.file("dangling") + ": no such file or directory");
}

// The count grows from 7 to 10. The root is listed as well, because making files in it renews its
// own time, so 4 paths have changed for 3 added files.
TEST_F(TreeScannerTest, ThreeNewFilesAreAdded) {
  PathState base = baselineOf(scan({}));
  for (const char* n : {"n1", "n2", "n3"}) makeFile(root + "/" + n);
  TreeScanResult r = scan({}, &base);
  EXPECT_TRUE(r.ChangesDetected);
  EXPECT_EQ(r.FileCount, 10);
  EXPECT_EQ(r.ChangedFiles, (Strings{root, root + "/n1", root + "/n2", root + "/n3"}));
  EXPECT_EQ(r.AddedCount, 3);
  EXPECT_EQ(r.DeletedCount, 0);
  // Creating n3 stamps both the file and the root, so either may hold the newest time; the
  // expectation takes the later one.
  EXPECT_EQ(r.LastModified, mtimeOf(root + "/n3") > mtimeOf(root) ? mtimeOf(root + "/n3") : mtimeOf(root));
}

// Files dated 100 seconds before the fixture's time are not newer than the baseline, so only the
// root is listed. The count still grows by 3, and that growth less the one changed path gives 2
// added.
TEST_F(TreeScannerTest, NewFilesWithOldTimesCountAgainstTheChangedList) {
  PathState base = baselineOf(scan({}));
  for (const char* n : {"n1", "n2", "n3"}) {
    makeFile(root + "/" + n);
    setMtime(root + "/" + n, kOldSeconds - 100);  // as a copy that keeps its time
  }
  TreeScanResult r = scan({}, &base);
  EXPECT_TRUE(r.ChangesDetected);
  EXPECT_EQ(r.ChangedFiles, (Strings{root}));
  EXPECT_EQ(r.AddedCount, 2);
}

// Each unlink renews the directory that held the file, so the list names the two directories and
// not the files that are gone. The fall from 7 entries to 5 gives the count of deletions, and the
// changed paths do not lower it.
TEST_F(TreeScannerTest, DeletionsAreCounted) {
  PathState base = baselineOf(scan({}));
  ASSERT_EQ(::unlink((root + "/a.txt").c_str()), 0);
  ASSERT_EQ(::unlink((root + "/sub.d/d.txt").c_str()), 0);
  TreeScanResult r = scan({}, &base);
  EXPECT_TRUE(r.ChangesDetected);
  EXPECT_EQ(r.DeletedCount, 2);
  EXPECT_EQ(r.AddedCount, 0);
  EXPECT_EQ(r.ChangedFiles, (Strings{root, root + "/sub.d"}));
}

TEST_F(TreeScannerTest, UnchangedTreeAndBackwardTimesReportNothing) {
  // This becomes the baseline's newest time, one nanosecond short of kOldSeconds + 21, so that
  // setting a file to that full second further down is the smallest possible step forward.
  setMtime(root + "/a.txt", kOldSeconds + 20, 999999999);
  PathState base = baselineOf(scan({}));
  TreeScanResult same = scan({}, &base);
  EXPECT_FALSE(same.ChangesDetected);
  EXPECT_TRUE(same.ChangedFiles.empty());

  // The file's time differs from before but is not above the baseline's newest, and there are
  // still 7 entries, so the scan sees no change.
  setMtime(root + "/sub.d/d.txt", kOldSeconds - 1000);
  TreeScanResult back = scan({}, &base);
  EXPECT_FALSE(back.ChangesDetected);
  EXPECT_TRUE(back.ChangedFiles.empty());
  EXPECT_EQ(back.AddedCount + back.DeletedCount, 0);

  // One nanosecond later than the baseline is a change.
  setMtime(root + "/sub.d/d.txt", kOldSeconds + 21, 0);
  TreeScanResult later = scan({}, &base);
  EXPECT_TRUE(later.ChangesDetected);
  EXPECT_EQ(later.ChangedFiles, (Strings{root + "/sub.d/d.txt"}));
}

// A newer time or a different count is enough for a change: 3 entries against 5 is detected with
// no newer path. For growth from 5 to 8 the rows give the 3 new entries less the changed paths, so
// 3 with none, 2 with one and 0 with three; with four, more than the growth, it is 3 again.
TEST(ChangeDecision, CountsFollowTheEntryCountsAndTheChangedList) {
  struct Case {
    int64_t n, p;
    size_t changed;
    bool newer;
    bool detected;
    int64_t added, deleted;
  };
  const Case cases[] = {
      {5, 5, 0, false, false, 0, 0}, {5, 5, 2, true, true, 0, 0},  {3, 5, 1, true, true, 0, 2},
      {3, 5, 0, false, true, 0, 2},  {8, 5, 4, true, true, 3, 0},  {8, 5, 3, true, true, 0, 0},
      {8, 5, 1, true, true, 2, 0},   {8, 5, 0, false, true, 3, 0},
  };
  for (const auto& c : cases) {
    TreeScanResult r;
    r.FileCount = c.n;
    r.LastModified = TimePoint::fromUnix(c.newer ? 200 : 100);
    // Equal dummy paths will do, as the table varies only how many there are.
    r.ChangedFiles.assign(c.changed, "x");
    decideChanges(r, PathState{TimePoint{}, TimePoint::fromUnix(100), c.p, ""});
    EXPECT_EQ(r.ChangesDetected, c.detected) << c.n << "/" << c.p << "/" << c.changed;
    EXPECT_EQ(r.AddedCount, c.added) << c.n << "/" << c.p << "/" << c.changed;
    EXPECT_EQ(r.DeletedCount, c.deleted) << c.n << "/" << c.p << "/" << c.changed;
  }
}

TEST(ScannerDepth, DeepTreesAreWalkedCompletely) {
  TempDir t;
  std::string dir = t.file("deep");
  makeDir(dir);
  const std::string root = dir;
  const int levels = 300;  // deeper than the directories held open at once
  for (int i = 0; i < levels; ++i) {
    makeFile(dir + "/f");
    dir += "/d";
    makeDir(dir);
  }
  makeFile(dir + "/last");
  ageTree(root);
  setMtime(dir + "/last", kOldSeconds + 5);
  // Taken right before the scan, so that a difference afterwards can only come from directories
  // the scan left open.
  const size_t fds = openDescriptors();
  // The recorded time equals that of all aged entries, and an equal time is no change, so only the
  // file last is reported.
  auto r = TreeScanner({}).Scan(root, PathState{TimePoint{}, TimePoint::fromUnix(kOldSeconds), 0, ""}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(openDescriptors(), fds) << "every directory is closed again";
  // The root, then f and d for each of the 300 levels, then last: 602 entries.
  EXPECT_EQ(r->FileCount, 1 + 2 * levels + 1);
  EXPECT_EQ(r->ChangedFiles, (Strings{dir + "/last"}));
}

// Runs fn in a child process without root's power to read everything and
// returns what it printed; skips when privileges cannot be dropped.
std::string runUnprivileged(const std::function<std::string()>& fn) {
  // Without root there is nothing to give up, so fn runs in this very process.
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: groups first, then gid, then uid, since a process that has given up uid 0
    // may no longer change the other two. Exit status 77 tells the parent that this failed.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(77);
    std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    // _exit skips the exit handlers and the buffered output that fork copied from the parent,
    // which would otherwise run and be written twice.
    _exit(0);
  }
  ::close(fds[1]);
  // The parent reads to the end of the pipe before it waits: if it waited first, a child with more
  // output than the pipe holds would block in write and neither would go on.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skip";
  return out;
}

TEST(ScannerPermissions, UnreadableEntriesArePassedOver) {
  TempDir t;
  // The child runs under another uid and must be able to pass through the temp directory to reach
  // w.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const std::string w = t.file("w");
  makeDir(w);
  makeFile(w + "/a");
  makeDir(w + "/locked");  // cannot be listed: not counted, nothing below
  makeFile(w + "/locked/inner");
  makeDir(w + "/listonly");  // listed, but its entries cannot be examined
  makeFile(w + "/listonly/inner");
  makeFile(w + "/z");
  // Has to run before the modes are taken away; for a plain user, setting the time of
  // listonly/inner would fail afterwards.
  ageTree(w);
  ::chmod((w + "/locked").c_str(), 0);
  ::chmod((w + "/listonly").c_str(), 0444);
  std::string out = runUnprivileged([&] {
    // With a zero recorded time every counted entry is also a changed one, so the list shows just
    // what was counted.
    auto r = TreeScanner({}).Scan(w, PathState{TimePoint{}, TimePoint{}, 0, ""}, true);
    if (!r) return "error: " + r.error().message();
    std::string s = std::to_string(r->FileCount);
    for (const auto& f : r->ChangedFiles) s += " " + f.substr(w.size());
    return s;
  });
  if (out == "skip") GTEST_SKIP() << "cannot drop privileges";
  // The root, a, listonly and z make 4. The root's path is cut down to an empty string, which is
  // why two spaces follow the number.
  EXPECT_EQ(out, "4  /a /listonly /z");
}

}  // namespace
}  // namespace halvora::filewatch
