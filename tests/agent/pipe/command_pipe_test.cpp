/*
 * Checks how text written to a named pipe turns into subcommand calls. Two tests cover the text
 * steps alone, splitting into words and trimming line ends. The other two start a reader with
 * runPipe on a path in a temporary directory, open that path as a writer, and judge the reader by
 * its effects: recorded arguments, captured output, and whether the pipe can still be opened. The
 * reader runs alongside the test, so the recorded arguments are guarded by a mutex and polled for
 * before they are compared.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "agent/pipe/command_pipe.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora {
namespace {

// Only spaces separate words; tabs and newlines stay inside them. Quotes group without ending a
// word, so a"b c"d gives the single word "ab cd", while an empty pair yields no word. An invalid
// UTF-8 byte such as 0xff comes out as the three bytes of U+FFFD.
TEST(PipeWords, Splitting) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"exit", {"exit"}},
      {"  run   os  command1 ", {"run", "os", "command1"}},
      {"\"two words\" third", {"two words", "third"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\" x \"\"", {"x"}},
      {"open \"quote runs to the end", {"open", "quote runs to the end"}},
      {"tab\tinside trailing\t", {"tab\tinside", "trailing\t"}},
      {"exit\nexit", {"exit\nexit"}},
      {"bad\xff byte", {"bad\xef\xbf\xbd", "byte"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPipeWords(c.text), c.words) << c.text;
}

TEST(PipeWords, TrimsOnlyLineEnds) {
  EXPECT_EQ(trimLineEnds("\r\n exit \r\n\n"), " exit ");
  EXPECT_EQ(trimLineEnds("exit\t\n"), "exit\t");
  EXPECT_EQ(trimLineEnds("\n\r"), "");
}

// Counts matches that do not overlap, resuming after each one. The part must not be empty, or the
// position would never advance.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(CommandPipe, CommandsReachTheSubcommandsAndThePipeIsPrivate) {
  testing::TempDir dir;
  std::string path = dir.file("agent_pipe");
  // The path is already occupied, so runPipe has to replace this file with a FIFO for the checks
  // below to pass.
  dir.write("agent_pipe", "stale regular file");

  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  cli::Command daemon("daemon", "Run application as daemon", "Run application as daemon",
                      [](const cli::Invocation&) -> int {
                        ADD_FAILURE() << "the daemon action must never run from the pipe";
                        return 0;
                      });
  // The callback uses mu and seen by reference; both are declared before the pipe and so outlive
  // it.
  daemon.add(std::make_unique<cli::Command>("echo", "s", "l", [&](const cli::Invocation& inv) {
    std::lock_guard lock(mu);
    seen.push_back(inv.args);
    return 0;
  }));
  testing::CapturedOutput captured;
  auto pipe = runPipe(daemon, path);
  ASSERT_NE(pipe, nullptr);
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a FIFO would fail the type check.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without O_NONBLOCK this open waits until a reader has the pipe open.
  int w = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  // One command per read: each is written once the reader has taken the
  // one before.
  size_t received = 0;
  for (const char* cmd : {"echo \"a b\" c\n", "nosuch\x1b[2J\n", "echo last\r\n"}) {
    ASSERT_GT(::write(w, cmd, strlen(cmd)), 0);
    ++received;
    EXPECT_TRUE(testing::waitUntil([&] {
      return countOf(captured.console(), "Received command from pipe: ") >= received;
    })) << "command " << received << " was not taken";
  }
  ::close(w);
  // The "Received" line does not prove that the subcommand has finished, so wait for its effect as
  // well. Two entries are due from three commands, since "nosuch" matches no subcommand; a timeout
  // shows up in the size check below.
  testing::waitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 2;
  });
  std::string out = captured.console();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<std::string>{"a b", "c"}));
  EXPECT_EQ(seen[1], (std::vector<std::string>{"last"}));
  EXPECT_NE(out.find("Received command from pipe: 'echo \"a b\" c'\n"), std::string::npos) << out;
  // What a local user writes reaches the console and the log only escaped.
  EXPECT_NE(out.find("Received command from pipe: 'nosuch\\x1b[2J'\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(captured.log().find('\x1b'), std::string::npos) << captured.log();
  // The literal stands for two backslashes, one more than in the console line: here the escaped
  // name is quoted once more inside the error message.
  EXPECT_NE(captured.log().find("unknown command \"nosuch\\\\x1b[2J\""), std::string::npos) << captured.log();
}

// A stop ends the reader while it waits for input and closes the pipe: a
// writer then finds no reader.
TEST(CommandPipe, StopEndsTheReaderAndClosesThePipe) {
  testing::TempDir dir;
  std::string path = dir.file("agent_pipe");
  cli::Command daemon("daemon", "s", "l", [](const cli::Invocation&) -> int { return 0; });
  testing::CapturedOutput captured;
  auto pipe = runPipe(daemon, path);
  ASSERT_NE(pipe, nullptr);
  // A non-blocking open for writing fails with ENXIO when a FIFO has no reader, so it probes for
  // one without waiting.
  int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(w, 0) << "the reader holds the pipe open";
  ::close(w);
  pipe->stop();
  w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_LT(w, 0);
  EXPECT_EQ(errno, ENXIO);
  if (w >= 0) ::close(w);
  pipe->stop();  // again: nothing left to do
  // The writer that opened and closed without sending anything must not count as a command.
  EXPECT_EQ(captured.console(), "");
}

}  // namespace
}  // namespace halvora
