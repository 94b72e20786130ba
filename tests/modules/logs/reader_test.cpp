/*
 * Tests that follow a growing log file through repeated calls of readFileIncremental. The fixture
 * keeps one FileState across calls, so a read normally goes on where the previous one ended, and
 * the tests compare the returned lines with the stored offset, inode and console text. Between
 * calls they append to, rename, truncate or delete the file, or change the ReadContext to set
 * limits, check the opened file or keep descriptors. The last test drives LineSplitter directly,
 * without a file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>


#include "modules/logs/file_reader.h"
#include "modules/logs/line_splitter.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora::logs {
namespace {

using testing::CapturedOutput;
using testing::appendToFile;
using testing::TempDir;

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

class Reader : public ::testing::Test {
 protected:
  // A failed read records a test failure and gives an empty vector. Tests that expect an error
  // therefore call readFileIncremental themselves.
  std::vector<std::string> read(const WatchedFile& file) {
    auto entries = readFileIncremental(file, state, context);
    EXPECT_TRUE(entries) << entries.error().message();
    std::vector<std::string> out;
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.Line);
    }
    return out;
  }
  std::vector<std::string> read() { return read(WatchedFile{path, {}, std::nullopt}); }

  // Must stay before path, whose initializer asks it for a file name.
  TempDir dir;
  std::string path = dir.file("app.log");
  FileState state;
  // The limits are ten lines per call and 100 bytes kept per line. Tests change them here before a
  // read.
  ReadContext context{{10, 100}, &systemClock(), [] { return Result<std::string>("web-1"); }, {}};
  CapturedOutput output;
};

TEST_F(Reader, BatchesOfTenTenAndFive) {
  testing::writeFile(path, lines(1, 25));
  // The initializers run from left to right, so these are four reads in order, giving 10, 10, 5
  // and 0 lines.
  auto first = read(), second = read(), third = read(), fourth = read();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front(), "line 1");
  ASSERT_EQ(second.size(), 10u);
  EXPECT_EQ(second.front(), "line 11");
  ASSERT_EQ(third.size(), 5u);
  EXPECT_EQ(third.back(), "line 25");
  EXPECT_TRUE(fourth.empty());
  EXPECT_NE(output.console().find("Reached max batch size (10), stopping read for now\n"), std::string::npos);
  // After 20 lines the offset is 9 * 7 + 11 * 8 = 151; the last five lines add 40 bytes.
  EXPECT_NE(output.console().find("Read 5 lines from " + path + " (offset 151 -> 191)\n"), std::string::npos)
      << output.console();
  EXPECT_EQ(state.GetFileInfo(path)->Offset, 191);
}

TEST_F(Reader, LineEndingsAndEmptyLines) {
  // A carriage return is dropped only directly before a line feed. The one inside a line and the
  // one at the end of the file stay in the text.
  testing::writeFile(path, "crlf\r\nin\rside\n\nlast\r");
  EXPECT_EQ(read(), (std::vector<std::string>{"crlf", "in\rside", "", "last\r"}));
}

TEST_F(Reader, LastLineWithoutLineFeedThenAppended) {
  testing::writeFile(path, "one\npart");
  EXPECT_EQ(read(), (std::vector<std::string>{"one", "part"}));
  // An unfinished last line is handed out at once and counted: 4 bytes for the first line and 4
  // for "part". The text appended later therefore comes out as a line of its own and is not joined
  // to it.
  EXPECT_EQ(state.GetFileInfo(path)->Offset, 8);
  appendToFile(path, "ial\nnext\n");
  EXPECT_EQ(read(), (std::vector<std::string>{"ial", "next"}));
}

TEST_F(Reader, LongLinesAreCutAndCostOnlyTheKeptPart) {
  context.limits.maxLineLength = 20;
  std::string huge(3 * 1024 * 1024, 'x');
  // One line above the limit, one exactly at it whose "\r\n" must not count towards the length,
  // one of 3 MiB, and one that is a byte too long and has no line feed.
  testing::writeFile(path, std::string(30, 'a') + "\n" + std::string(20, 'b') + "\r\n" + huge + "\n" +
                               std::string(21, 'c'));
  auto got = read();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::string(20, 'a') + "...[truncated]");
  // 20 kept bytes plus the 14 of the marker, so the marker comes on top of the limit.
  EXPECT_EQ(got[0].size(), 34u);
  EXPECT_EQ(got[1], std::string(20, 'b'));
  EXPECT_EQ(got[2], std::string(20, 'x') + "...[truncated]");
  EXPECT_EQ(got[3], std::string(20, 'c') + "...[truncated]");
  // The offset counts the bytes in the file, cut parts and line ends included. Counting only the
  // kept text would make the next read start inside a line.
  EXPECT_EQ(state.GetFileInfo(path)->Offset, static_cast<int64_t>(31 + 22 + huge.size() + 1 + 21));
}

TEST_F(Reader, ZeroLimits) {
  testing::writeFile(path, "abc\n\n");
  context.limits.maxLineLength = 0;
  // With nothing kept, a line with text is only the marker, while an empty line has lost nothing
  // and gets no marker.
  EXPECT_EQ(read(), (std::vector<std::string>{"...[truncated]", ""}));

  context.limits.maxBatchSize = 0;
  appendToFile(path, "more\n");
  EXPECT_TRUE(read().empty());
  auto info = state.GetFileInfo(path);
  ASSERT_TRUE(info);
  // No line may be taken, so the offset stays behind "abc\n\n", yet the recorded size moves on to
  // 10.
  EXPECT_EQ(info->Offset, 5);
  EXPECT_EQ(info->FileSize, 10);
  EXPECT_NE(output.console().find("Reached max batch size (0)"), std::string::npos);
}

TEST_F(Reader, RotationByRenameAndByTruncation) {
  testing::writeFile(path, lines(1, 3));
  EXPECT_EQ(read().size(), 3u);
  uint64_t oldInode = state.GetFileInfo(path)->Inode;

  // The renamed file still holds its inode, so the new file at the path is sure to get a different
  // one.
  ASSERT_EQ(::rename(path.c_str(), dir.file("app.log.1").c_str()), 0);
  testing::writeFile(path, "new 1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(read(), (std::vector<std::string>{"new 1"}));
  EXPECT_NE(output.console().find("File " + path + " was rotated (inode " + std::to_string(oldInode) + " -> " +
                                  std::to_string(st.st_ino) + "), starting from beginning\n"),
            std::string::npos)
      << output.console();

  appendToFile(path, "new 2\n");
  EXPECT_EQ(read(), (std::vector<std::string>{"new 2"}));
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  appendToFile(path, "t\n");
  EXPECT_EQ(read(), (std::vector<std::string>{"t"}));
  // The two "new" lines took 6 bytes each, which makes the old offset 12; the file now has 2
  // bytes. A size below the offset is what reveals the truncation.
  EXPECT_NE(output.console().find("File " + path + " was truncated (size 2 < offset 12), starting from beginning\n"),
            std::string::npos)
      << output.console();

  // Truncated and refilled past the old offset before the next read: not noticed.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  // The stored offset is 2 after "t\n" and the file now has 17 bytes, so reading goes on at the
  // third byte.
  appendToFile(path, "0123456789\nafter\n");
  EXPECT_EQ(read(), (std::vector<std::string>{"23456789", "after"}));
}

TEST_F(Reader, VanishedFileAndNonRegularFiles) {
  testing::writeFile(path, "a\n");
  EXPECT_EQ(read().size(), 1u);
  const FileInfo before = *state.GetFileInfo(path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // A missing file is an empty result and not an error, since read() would record a failure. The
  // stored position is left untouched.
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(state.GetFileInfo(path)->Offset, before.Offset);
  EXPECT_EQ(state.GetFileInfo(path)->LastRead, before.LastRead);

  // A FIFO would block a reader forever: it is refused at once.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto entries = readFileIncremental(WatchedFile{fifo, {}, std::nullopt}, state, context);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "failed to open file: open " + fifo + ": not a regular file");
  EXPECT_FALSE(state.GetFileInfo(fifo));
}

// A link planted after the path was checked: the file actually opened is
// what the check sees.
TEST_F(Reader, TheOpenedFileIsCheckedNotThePath) {
  const std::string target = dir.write("secret", "s\n");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::string seen;
  context.checkOpened = [&](const std::string& p, const std::string& opened) -> Status {
    seen = opened;
    if (p == path && opened != path) return fail("symlink " + p + " points to " + opened);
    return {};
  };
  auto entries = readFileIncremental(WatchedFile{path, {}, std::nullopt}, state, context);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "failed to open file: symlink " + path + " points to " + seen);
  // Only the end is compared, because the temporary directory may itself be reached through a
  // link.
  EXPECT_TRUE(seen.ends_with("/secret")) << seen;
  EXPECT_FALSE(state.GetFileInfo(path));
}

// A FIFO or device named as a watched file (also through a link planted
// later) is refused without being opened: opening one can have effects.
TEST_F(Reader, NonRegularFilesAreNeverOpened) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link.log");
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch belongs to the FIFO itself, so an open through the link would be reported too.
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
  for (const std::string& p : {fifo, link}) {
    auto entries = readFileIncremental(WatchedFile{p, {}, std::nullopt}, state, context);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "failed to open file: open " + p + ": not a regular file");
  }
  char events[4096];
  // The descriptor is non-blocking, so with no event queued the read fails at once instead of
  // waiting.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the FIFO was opened";
  ::close(watch);
}

// A huge file (here sparse, without a line feed) is read a bounded number of
// bytes per call; the rest follows in later calls.
TEST_F(Reader, EachCallReadsABoundedNumberOfBytes) {
  testing::writeFile(path, "");
  const int64_t size = 3 * kMaxReadBytesPerCall + 10;
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  auto first = read();
  ASSERT_EQ(first.size(), 1u) << "a line longer than the budget goes in pieces";
  EXPECT_EQ(first[0], std::string(100, '\0') + "...[truncated]");
  EXPECT_EQ(state.GetFileInfo(path)->Offset, kMaxReadBytesPerCall);
  EXPECT_NE(output.console().find("Reached read limit (" + std::to_string(kMaxReadBytesPerCall) + " bytes)"),
            std::string::npos);

  // Complete lines within the budget are taken; the unfinished one waits.
  testing::writeFile(path, "short\n" + std::string(static_cast<size_t>(kMaxReadBytesPerCall) + 1, 'x') + "\nend\n");
  // The new content is longer than the stored offset, so with the old state the read could start
  // in the middle of it.
  state = FileState();
  EXPECT_EQ(read(), std::vector<std::string>{"short"});
  // Only "short\n" is passed. The next call starts at the long line, spends its whole budget on it
  // and leaves one 'x' for the call after.
  EXPECT_EQ(state.GetFileInfo(path)->Offset, 6);
  auto rest = read();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].size(), 100u + std::string("...[truncated]").size());
  EXPECT_EQ(read(), (std::vector<std::string>{"x", "end"})) << "the rest of the long line, then the next";
}

// Rename rotation with a kept descriptor: the old file's rest comes first,
// also when it takes more than one call.
TEST_F(Reader, RenamedFileIsFinishedBeforeTheNewOne) {
  OpenFiles open;
  context.open = &open;
  testing::writeFile(path, lines(1, 3));
  EXPECT_EQ(read().size(), 3u);
  appendToFile(path, lines(4, 18));
  ASSERT_EQ(::rename(path.c_str(), dir.file("app.log.1").c_str()), 0);
  testing::writeFile(path, lines(19, 20));
  auto first = read(), second = read();
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.front(), "line 4");
  ASSERT_EQ(second.size(), 7u);
  EXPECT_EQ(second[4], "line 18");
  EXPECT_EQ(second[5], "line 19");
  EXPECT_NE(output.console().find("was rotated"), std::string::npos);
  EXPECT_TRUE(read().empty());
  // The descriptor of the renamed file has been dropped, and only the one for the current file is
  // kept.
  EXPECT_EQ(open.size(), 1u);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(read().empty());
  EXPECT_EQ(open.size(), 0u) << "a deleted file read to its end is let go";
  testing::writeFile(path, "again\n");
  EXPECT_EQ(read(), std::vector<std::string>{"again"});
  EXPECT_EQ(open.size(), 1u);
  open.retainOnly({});
  EXPECT_EQ(open.size(), 0u);
}

TEST_F(Reader, EmptyFileIsRecorded) {
  testing::writeFile(path, "");
  EXPECT_TRUE(read().empty());
  ASSERT_TRUE(state.GetFileInfo(path));
  EXPECT_EQ(state.GetFileInfo(path)->Offset, 0);
  // Even with nothing to read the inode is stored, which lets a later read recognise a rotation.
  EXPECT_NE(state.GetFileInfo(path)->Inode, 0u);
}

TEST_F(Reader, EntriesCarryPathAndExpandedLabels) {
  testing::writeFile(path, "x\n");
  // Only a value that is exactly the placeholder is replaced; one that merely contains it stays as
  // written.
  WatchedFile file{path, {{"host", "{{hostname}}"}, {"other", "{{hostname}}-x"}, {"app", "web"}}, std::nullopt};
  auto entries = readFileIncremental(file, state, context);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  const LogEntry& e = entries->front();
  EXPECT_EQ(e.FilePath, path);
  EXPECT_EQ(e.Labels, (std::map<std::string, std::string>{{"host", "web-1"}, {"other", "{{hostname}}-x"}, {"app", "web"}}));
  EXPECT_FALSE(e.Timestamp.isZero());

  // A host name that cannot be found does not fail the expansion; the label gets a fixed word
  // instead.
  auto unknown = expandLabels({{"h", "{{hostname}}"}}, [] { return Result<std::string>(fail("no name")); });
  EXPECT_EQ(unknown.at("h"), "unknown");
}

// The splitter must give the same lines however the bytes are cut into reads.
TEST(LineSplitter, PiecesDoNotChangeTheLines) {
  const std::string text = "ab\r\n\r\nxyz" + std::string(50, 'q') + "\n\rtail\r";
  // Piece sizes run from single bytes, which part "\r" from "\n", up to the whole text in one go.
  for (size_t piece = 1; piece <= text.size(); ++piece) {
    LineSplitter splitter(8);
    std::vector<std::string> got;
    size_t pos = 0;
    while (pos < text.size()) {
      std::string_view chunk(text.data() + pos, std::min(piece, text.size() - pos));
      size_t used = 0;
      // One chunk can hold several lines. feed() returns how many bytes it used, and the rest is
      // fed again after finish() has taken the completed line.
      while (used < chunk.size()) {
        used += splitter.feed(chunk.substr(used));
        if (splitter.complete()) got.push_back(entryText(splitter.finish()));
      }
      pos += chunk.size();
    }
    // The text ends without a line feed, so the last line never becomes complete and has to be
    // fetched by its length.
    if (splitter.length() > 0) got.push_back(entryText(splitter.finish()));
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "", "xyzqqqqq...[truncated]", "\rtail\r"})) << piece;
  }
}

}  // namespace
}  // namespace halvora::logs
