/*
 * Loads and saves a small record as a JSON state file inside a temporary directory. Loading has
 * three outcomes the tests keep apart: an error, success without a value, and success with a
 * record filled in over the given base. The options choose whether a missing or damaged file is an
 * error or counts as absent. Saving is checked for the text, the file mode, the temporary file
 * beside the target and several threads writing at once.
 */
#include "core/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "support/test_support.h"

namespace halvora {

struct Counter {
  std::string Name;
  int64_t Count = 0;
};
HALVORA_RECORD(Counter, field("Name", &Counter::Name, "name"), field("Count", &Counter::Count, "count"))

namespace {

using halvora::testing::TempDir;

// Drops the file type bits, so the result can be compared directly with a value such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(StateFile, MissingAndDamagedFollowThePolicy) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  Counter base{"base", 1};

  auto missing = loadStateFile(path, base);
  ASSERT_TRUE(missing);
  // Under the default policy a missing file is a success holding an empty optional, so callers
  // must test both levels.
  EXPECT_FALSE(missing->has_value());
  StateFileOptions strict;
  strict.missing = StateFileOptions::Missing::Fail;
  auto refused = loadStateFile(path, base, strict);
  ASSERT_FALSE(refused);
  // rfind with position 0 tests for a prefix only, which leaves the system's own reason text free
  // to vary.
  EXPECT_EQ(refused.error().message().rfind("failed to read state file: ", 0), 0u) << refused.error().message();

  // The text stops right after the colon, so the parser runs out of input in the middle of the
  // object.
  dir.write("state.json", "{\"name\": \"x\", \"count\": ");
  auto damaged = loadStateFile(path, base);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message().rfind("failed to parse state file: ", 0), 0u) << damaged.error().message();
  std::string told;
  StateFileOptions lenient;
  lenient.damaged = StateFileOptions::Damaged::Absent;
  lenient.onDamaged = [&](const Error& e) { told = e.message(); };
  auto passed = loadStateFile(path, base, lenient);
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->has_value());
  // The callback receives the parser's message without the "failed to parse state file: " prefix
  // that the returned error carries.
  EXPECT_EQ(told, "unexpected end of JSON input");

  // Keys the file lacks keep the base's values.
  dir.write("state.json", "{\"count\": 7}");
  auto good = loadStateFile(path, base);
  ASSERT_TRUE(good && good->has_value());
  EXPECT_EQ((*good)->Name, "base");
  EXPECT_EQ((*good)->Count, 7);
}

TEST(StateFile, OversizedOrNonRegularFilesAreRefused) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  dir.write("state.json", "{\"name\": \"" + std::string(4096, 'x') + "\"}");
  StateFileOptions small;
  small.maxBytes = 1024;
  auto big = loadStateFile(path, Counter{}, small);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than 1024 bytes"), std::string::npos) << big.error().message();

  // A planted device or pipe never makes the load block or read forever.
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  // Nothing has the pipe open for writing, so an ordinary blocking open for reading would hang the
  // test here.
  auto fifo = loadStateFile(dir.file("fifo.json"), Counter{});
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos) << fifo.error().message();
}

TEST(StateFile, SaveReplacesWholeWithModeAndIgnoresStaleTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("sub/state.json");
  // A temporary file left by a killed writer, even a link planted under its
  // name, is removed rather than written through.
  ASSERT_TRUE(mkdirAll(dir.file("sub")));
  dir.write("target", "do not touch");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), (path + ".tmp").c_str()), 0);

  StateFileOptions options;
  options.mode = 0600;
  ASSERT_TRUE(saveStateFile(path, Counter{"a", 1}, options));
  // The file is indented by two spaces, keeps the field order of the record and ends without a
  // newline.
  EXPECT_EQ(testing::readFileOrDie(path), "{\n  \"name\": \"a\",\n  \"count\": 1\n}");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(pathExists(path + ".tmp"));
  EXPECT_EQ(testing::readFileOrDie(dir.file("target")), "do not touch");
}

// Two writers of one file (overlapping update runs, a command run beside the
// service) must not rename each other's half-written temporary file.
TEST(StateFile, ConcurrentSavesOfOneFileEachLandWhole) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  // The two record sizes lie far apart, so a mix of two writes would fail to parse or give a name
  // that is neither of them.
  const std::string big(64 * 1024, 'b');
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        Counter c{w % 2 == 0 ? "small" : big, i};
        if (!saveStateFile(path, c)) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto loaded = loadStateFile(path, Counter{});
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().message());
  // Which of the 200 saves lands last is not fixed, so either name is accepted as long as it is
  // whole.
  EXPECT_TRUE((*loaded)->Name == "small" || (*loaded)->Name == big);
  EXPECT_FALSE(pathExists(path + ".tmp"));
}

}  // namespace
}  // namespace halvora
