/*
 * Checks the bounds LogBuffer keeps on entries and bytes, the console line it prints when the
 * oldest entries are dropped, and the JSON file it saves and loads. The bounds act in Add and not
 * in LoadFromFile, so a loaded buffer may exceed them for a while. GetAll hands the entries out
 * and leaves the buffer empty, and several tests rely on that between their steps. encodeBuffer
 * and decodeBuffer are also called directly, to make a file larger than Add would allow and to see
 * which decoded entries share storage.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "modules/logs/log_buffer.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora::logs {
namespace {

using testing::CapturedOutput;
using testing::TempDir;
using Labels = std::map<std::string, std::string>;

// Time, path and labels are the same for each entry, so the line alone tells entries apart. The
// offset of 3600 is not zero so that the round trip can show that it is kept.
LogEntry bufferedEntry(std::string line) {
  return LogEntry{TimePoint::fromUnix(1'700'000'000, 5, 3600), std::move(line), "/var/log/app.log", {{"app", "web"}}};
}

// The lines are running numbers, so the first and last line left in a buffer tell which entries
// were dropped. A width pads with dots: 7 with width 3 becomes "7..".
std::vector<LogEntry> numbered(int from, int count, size_t width = 0) {
  std::vector<LogEntry> out;
  for (int i = from; i < from + count; ++i) {
    std::string line = std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), '.');
    out.push_back(bufferedEntry(line));
  }
  return out;
}

TEST(LogBuffer, EntryBoundDropsOldestAndReports) {
  CapturedOutput output;
  LogBuffer buffer;
  ASSERT_TRUE(buffer.Add(numbered(0, 10'000)));
  EXPECT_EQ(output.console(), "");
  ASSERT_TRUE(buffer.Add(numbered(10'000, 5)));
  EXPECT_EQ(output.console(), "Buffer count limit reached, dropped 5 oldest entries\n");
  auto all = buffer.GetAll();
  ASSERT_EQ(all.size(), 10'000u);
  EXPECT_EQ(all.front().Line, "5");
  EXPECT_EQ(all.back().Line, "10004");

  output.clear();
  // The GetAll above has emptied the buffer, so 2000 of these go over the bound; with the earlier
  // 10,000 still held it would be 12,000.
  ASSERT_TRUE(buffer.Add(numbered(0, 12'000)));
  EXPECT_EQ(output.console(), "Buffer count limit reached, dropped 2000 oldest entries\n");
  EXPECT_EQ(buffer.GetAll().front().Line, "2000");

  output.clear();
  // Empty lines add nothing to SizeBytes, so here the count bound is the only one that can act.
  ASSERT_TRUE(buffer.Add(std::vector<LogEntry>(10'001, bufferedEntry(""))));
  EXPECT_EQ(buffer.SizeBytes(), 0);
  EXPECT_EQ(buffer.Count(), 10'000u);
  EXPECT_EQ(output.console(), "Buffer count limit reached, dropped 1 oldest entries\n");
}

TEST(LogBuffer, ByteBoundAtFiftyMebibytes) {
  LogBuffer buffer;
  // 5 entries of 10,485,758 bytes: 52,428,790 in all.
  std::vector<LogEntry> big;
  for (int i = 0; i < 5; ++i) big.push_back(bufferedEntry(std::string(10'485'758, static_cast<char>('a' + i))));
  ASSERT_TRUE(buffer.Add(big));
  EXPECT_EQ(buffer.SizeBytes(), 52'428'790);
  // 10 more bytes fit exactly; 20 make room by dropping the oldest.
  ASSERT_TRUE(buffer.Add({bufferedEntry(std::string(10, 'x'))}));
  // 52,428,790 + 10 is 50 times 1,048,576, exactly the bound, which is still allowed, so nothing
  // is dropped.
  EXPECT_EQ(buffer.SizeBytes(), 52'428'800);
  EXPECT_EQ(buffer.Count(), 6u);
  ASSERT_TRUE(buffer.Add({bufferedEntry(std::string(20, 'y'))}));
  EXPECT_EQ(buffer.Count(), 6u);
  // The 20 bytes would go over, so the oldest entry, the one made of a's, makes room. Six entries
  // less one plus one is six again.
  EXPECT_EQ(buffer.SizeBytes(), 52'428'800 - 10'485'758 + 20);
  EXPECT_EQ(buffer.GetAll().front().Line[0], 'b');

  ASSERT_TRUE(buffer.Add({bufferedEntry("keep?")}));
  // One byte above the whole bound, so it cannot fit even into an empty buffer. Add drops all it
  // holds, the entry added just before included, and then fails.
  auto s = buffer.Add({bufferedEntry(std::string(52'428'801, 'z'))});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "buffer size limit exceeded even after dropping entries");
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(buffer.SizeBytes(), 0);
  EXPECT_TRUE(buffer.GetAll().empty());
  EXPECT_TRUE(buffer.GetAll().empty());
}

TEST(LogBuffer, FileRoundTripIsAtomicAndPrivate) {
  TempDir dir;
  const std::string path = dir.file("sub/buffer.json");
  LogBuffer buffer;
  // The directory sub does not exist yet, so saving has to create it. An empty buffer is still
  // written as a file with an empty list.
  ASSERT_TRUE(buffer.SaveToFile(path));
  EXPECT_EQ(testing::readFileOrDie(path), "{\n  \"entries\": []\n}");
  ASSERT_TRUE(buffer.Add({bufferedEntry("one"), bufferedEntry("t\xffwo")}));
  ASSERT_TRUE(buffer.SaveToFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(pathExists(path + ".tmp"));

  LogBuffer loaded;
  ASSERT_TRUE(loaded.LoadFromFile(path));
  auto all = loaded.GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Line, "one");
  EXPECT_EQ(all[0].Timestamp, bufferedEntry("").Timestamp);
  EXPECT_EQ(all[0].Timestamp.offset, 3600);
  EXPECT_EQ(all[0].Labels, bufferedEntry("").Labels);
  EXPECT_EQ(all[1].Line, "t\xef\xbf\xbdwo") << "invalid UTF-8 is written as U+FFFD";
}

// Loaded entries of one file share its path and labels again; a change of
// file or labels starts a new one.
TEST(LogBuffer, DecodedRunsOfOneFileShareItsPathAndLabels) {
  // The path changes from the second to the third entry and the labels from the third to the
  // fourth, so each kind of change is seen without the other.
  std::vector<LogEntry> written = {bufferedEntry("1"), bufferedEntry("2"), bufferedEntry("3"), bufferedEntry("4")};
  written[2].FilePath = "/var/log/other.log";
  written[3].FilePath = "/var/log/other.log";
  written[3].Labels = {{"app", "db"}};
  auto text = encodeBuffer(written);
  ASSERT_TRUE(text);
  auto read = decodeBuffer(*text);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 4u);
  const auto& e = *read;
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].FilePath, written[i].FilePath) << i;
    EXPECT_EQ(e[i].Labels, written[i].Labels) << i;
  }
  // The addresses are compared, not the text: equal addresses mean one string held in common, not
  // two equal copies.
  EXPECT_EQ(&*e[0].FilePath, &*e[1].FilePath);
  EXPECT_NE(&*e[1].FilePath, &*e[2].FilePath);
  EXPECT_EQ(&*e[2].FilePath, &*e[3].FilePath);
  EXPECT_EQ(&*e[0].Labels, &*e[1].Labels);
  EXPECT_EQ(&*e[1].Labels, &*e[2].Labels);  // same labels, other file
  EXPECT_NE(&*e[2].Labels, &*e[3].Labels);
}

TEST(LogBuffer, LoadingMissingEmptyDamagedAndLargeFiles) {
  TempDir dir;
  LogBuffer buffer;
  ASSERT_TRUE(buffer.Add({bufferedEntry("x")}));
  // A missing file is no error. It loads as an empty buffer and replaces what was held, as does
  // the object without entries below.
  ASSERT_TRUE(buffer.LoadFromFile(dir.file("missing.json")));
  EXPECT_EQ(buffer.Count(), 0u);

  ASSERT_TRUE(buffer.Add({bufferedEntry("x")}));
  ASSERT_TRUE(buffer.LoadFromFile(dir.write("empty.json", "{}")));
  EXPECT_EQ(buffer.Count(), 0u);

  ASSERT_TRUE(buffer.Add({bufferedEntry("kept")}));
  // Cut-off JSON, entries that are not a list, a list in place of the object, and a time that
  // cannot be parsed.
  for (const char* damaged : {"{\"entries\": [", "{\"entries\": 5}", "[]", "{\"entries\":[{\"timestamp\":\"nope\"}]}"}) {
    auto s = buffer.LoadFromFile(dir.write("bad.json", damaged));
    ASSERT_FALSE(s) << damaged;
    EXPECT_TRUE(s.error().message().starts_with("failed to unmarshal buffer: ")) << s.error().message();
    EXPECT_EQ(buffer.Count(), 1u) << "a failed load leaves the buffer as it was";
  }

  LogBuffer big;
  ASSERT_TRUE(big.Add(numbered(0, 10'000)));
  ASSERT_TRUE(big.SaveToFile(dir.file("big.json")));
  std::string text = testing::readFileOrDie(dir.file("big.json"));
  // Add would cut the list to 10,000, so the larger file is put together by decoding the saved
  // one, appending 5000 entries and encoding it again.
  auto more = decodeBuffer(text);
  ASSERT_TRUE(more);
  auto extra = numbered(10'000, 5'000);
  more->insert(more->end(), extra.begin(), extra.end());
  testing::writeFile(dir.file("big.json"), *encodeBuffer(*more));
  ASSERT_TRUE(buffer.LoadFromFile(dir.file("big.json")));
  EXPECT_EQ(buffer.Count(), 15'000u) << "the bounds apply at the next Add";
}

// Large labels (the agent's own configuration may give them) make each entry
// cost far more in the file than its line: the buffer is bounded by what the
// file will hold, so the file it writes always loads again.
TEST(LogBuffer, LargeLabelsKeepTheFileLoadable) {
  CapturedOutput output;
  TempDir dir;
  Labels labels;
  // Ten names of over 100,000 bytes make about 1 MB of labels for a line of a few bytes. The 450
  // lines together stay far below the byte bound on lines, so only a bound that counts labels can
  // drop anything here.
  for (int i = 0; i < 10; ++i) labels["k" + std::to_string(i) + std::string(100'000, 'a')] = "v";
  LogBuffer buffer;
  for (int i = 0; i < 450; ++i) {
    LogEntry e = bufferedEntry("line " + std::to_string(i));
    e.Labels = labels;
    ASSERT_TRUE(buffer.Add({e}));
  }
  EXPECT_LE(buffer.StoredBytes(), kMaxBufferStoredBytes);
  EXPECT_NE(output.console().find("Buffer size limit reached, dropped 1 oldest entries\n"), std::string::npos);
  const size_t kept = buffer.Count();
  ASSERT_GT(kept, 0u);
  ASSERT_TRUE(buffer.SaveToFile(dir.file("buffer.json")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("buffer.json").c_str(), &st), 0);
  EXPECT_LE(static_cast<size_t>(st.st_size), kMaxBufferFileBytes);
  LogBuffer loaded;
  ASSERT_TRUE(loaded.LoadFromFile(dir.file("buffer.json")));
  auto all = loaded.GetAll();
  ASSERT_EQ(all.size(), kept);
  EXPECT_EQ(all.back().Line, "line 449") << "the newest are kept";
}

// Escapes make a stored byte up to six bytes in the file: the bound still
// holds for lines of control characters alone.
TEST(LogBuffer, StoredBoundCoversEscapes) {
  // A byte such as 0x01 becomes a six-character escape in JSON. This ties the two constants
  // together: raising the stored bound past a sixth of the file bound stops the build.
  static_assert(6 * kMaxBufferStoredBytes <= static_cast<int64_t>(kMaxBufferFileBytes));
  LogEntry e = bufferedEntry(std::string(1000, '\x01'));
  auto text = encodeBuffer({e});
  ASSERT_TRUE(text);
  // The 1000 bytes of the line alone become 6000. The text also holds the time, path, labels and
  // punctuation, so storedBytes has to leave room for these as well as for the line.
  EXPECT_LE(static_cast<int64_t>(text->size()), 6 * storedBytes(e));
}

}  // namespace
}  // namespace halvora::logs
