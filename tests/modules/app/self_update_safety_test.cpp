// The replacement of the executable against what else may be in its
// directory: something planted under the temporary name, a second
// replacement at the same time, and a package that owns the file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "app_fixture.h"
#include "core/sha256.h"
#include "core/text.h"
#include "modules/app/self_replace.h"

namespace halvora::app {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using fixture::Fixture;
using fixture::listDir;
using fixture::someProgram;
using testing::TempDir;

// Runs call on a thread and waits a generous bound for it. A call that
// blocks on opening a FIFO for writing is let go by reading the FIFO to its
// end, so a failing test ends instead of hanging.
Result<Value> returnsPromptly(const std::function<Result<Value>()>& call, const std::string& fifo,
                              bool* prompt) {
  auto done = std::async(std::launch::async, call);
  *prompt = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!*prompt) {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      char buf[1 << 16];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    }
  }
  return done.get();
}

TEST(AppSelfUpdate, SomethingOtherThanAFileAtTheTemporaryNameIsRefusedUnopened) {
  struct Case {
    std::string name;
    std::function<void(const std::string& at, const TempDir& outside)> plant;
  } cases[] = {
      {"fifo", [](const std::string& at, const TempDir&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"symlink to a file",
       [](const std::string& at, const TempDir& outside) {
         ASSERT_EQ(symlink(outside.write("victim", "keep me").c_str(), at.c_str()), 0);
       }},
      {"dangling symlink",
       [](const std::string& at, const TempDir& outside) {
         ASSERT_EQ(symlink(outside.file("created").c_str(), at.c_str()), 0);
       }},
      {"directory", [](const std::string& at, const TempDir&) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    for (const std::string command : {"http", "file"}) {
      SCOPED_TRACE(c.name + " / " + command);
      Fixture f;
      TempDir outside;
      const std::string planted = f.dir.file(".agent.new");
      c.plant(planted, outside);
      f.served = someProgram();
      const std::string source = outside.write("new-agent", someProgram());
      const ValueMap args = command == "http"
                                ? ValueMap{{"url", Value(f.url())}, {"sha256", Value(sha256Hex(f.served))}}
                                : ValueMap{{"path", Value(source)}};
      bool prompt = false;
      auto r = returnsPromptly([&] { return command == "http" ? f.http_(args) : f.file_(args); }, planted, &prompt);
      EXPECT_TRUE(prompt) << "the call waited on what was planted";
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "refusing to write " + planted + ": not a regular file");
      EXPECT_EQ(f.requests, 0) << "refused before anything is fetched";
      EXPECT_EQ(testing::readFileOrDie(f.target), "old program");
      EXPECT_EQ(listDir(f.dir.path()), (std::vector<std::string>{".agent.new", "agent"}));
      struct stat st{};
      ASSERT_EQ(lstat(planted.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
      EXPECT_EQ(listDir(outside.path()), c.name == "symlink to a file"
                                             ? (std::vector<std::string>{"new-agent", "victim"})
                                             : std::vector<std::string>{"new-agent"});
      if (c.name == "symlink to a file") {
        EXPECT_EQ(testing::readFileOrDie(outside.file("victim")), "keep me");
      }
    }
  }
}

TEST(AppSelfUpdate, AFileLeftAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  // A leftover of an interrupted run, and a hard link to a file elsewhere:
  // the name is removed and a new file made, so the other file keeps its bytes.
  for (const bool hardLink : {false, true}) {
    SCOPED_TRACE(hardLink ? "hard link" : "leftover");
    Fixture f;
    TempDir outside;
    const std::string planted = f.dir.file(".agent.new");
    const std::string other = f.dir.write("other", "keep me");
    if (hardLink) {
      ASSERT_EQ(link(other.c_str(), planted.c_str()), 0);
    } else {
      testing::writeFile(planted, "half a download");
    }
    auto r = f.file_({{"path", Value(outside.write("new-agent", someProgram()))}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(testing::readFileOrDie(f.target), someProgram());
    EXPECT_EQ(testing::readFileOrDie(other), "keep me");
    EXPECT_EQ(listDir(f.dir.path()), (std::vector<std::string>{"agent", "other"}));
  }
}

TEST(AppSelfUpdate, AReplacementInProgressElsewhereIsWaitedForWithABound) {
  Fixture f([](AppOptions& o) { o.lockWait = std::chrono::milliseconds(0); });
  TempDir src;
  const std::string program = src.write("new-agent", someProgram());
  {
    // Another process (or module) in the middle of a replacement.
    auto held = ReplacementLock::acquire(f.target, std::chrono::milliseconds(0));
    ASSERT_TRUE(held) << held.error().message();
    auto r = f.file_({{"path", Value(program)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "another replacement of " + f.target + " is in progress");
    f.served = someProgram();
    auto h = f.http_({{"url", Value(f.url())}, {"sha256", Value(sha256Hex(f.served))}});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "another replacement of " + f.target + " is in progress");
    EXPECT_EQ(f.requests, 0) << "nothing is fetched without the lock";
    f.expectUntouched();
  }
  auto r = f.file_({{"path", Value(program)}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(testing::readFileOrDie(f.target), someProgram());
}

TEST(AppSelfUpdate, TwoReplacementsAtOnceLeaveOneWholeProgram) {
  // Two modules, as two processes would be: each has its own turn-taking
  // inside, so only the lock on the directory keeps them apart.
  std::string bodies[2];
  for (int i = 0; i < 2; ++i) {
    bodies[i] = someProgram();
    bodies[i].resize(8u << 20, static_cast<char>('a' + i));
  }
  TempDir src;
  const std::string sources[2] = {src.write("a", bodies[0]), src.write("b", bodies[1])};
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Fixture f;
    AppOptions second = f.options;
    auto other = std::move(*NewAppModule(f.context, second));
    AppModule* modules[2] = {f.module.get(), other.get()};
    std::barrier start(2);
    Result<Value> results[2] = {fail("not run"), fail("not run")};
    auto run = [&](int i) {
      start.arrive_and_wait();
      results[i] = modules[i]->fromFile({{"path", Value(sources[i])}});
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    const std::string installed = testing::readFileOrDie(f.target);
    const bool isA = installed == bodies[0], isB = installed == bodies[1];
    EXPECT_TRUE(isA || isB) << "installed " << installed.size() << " bytes, neither body whole";
    for (int i = 0; i < 2; ++i) {
      if (!results[i]) {
        EXPECT_EQ(results[i].error().message(), "another replacement of " + f.target + " is in progress");
      }
    }
    ASSERT_TRUE(results[0] || results[1]) << "one of them ran";
    // A side that failed did not install its body.
    if (!results[0]) {
      EXPECT_TRUE(isB);
    }
    if (!results[1]) {
      EXPECT_TRUE(isA);
    }
    EXPECT_EQ(listDir(f.dir.path()), std::vector<std::string>{"agent"});
  }
}

TEST(AppSelfUpdate, AnExecutableOwnedByAPackageIsNotReplaced) {
  for (const std::string command : {"http", "file"}) {
    SCOPED_TRACE(command);
    Fixture f;
    f.dpkg.write("info/halvora-agent.list", "/.\n/usr\n/usr/sbin\n" + f.target + "\n/usr/share/doc\n");
    f.dpkg.write("info/other.list", "/usr/bin/other\n");
    f.served = someProgram();
    TempDir src;
    const ValueMap args = command == "http"
                              ? ValueMap{{"url", Value(f.url())}, {"sha256", Value(sha256Hex(f.served))}}
                              : ValueMap{{"path", Value(src.write("new-agent", someProgram()))}};
    auto r = command == "http" ? f.http_(args) : f.file_(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to replace " + f.target +
                                       ": it belongs to the installed package halvora-agent; update that package "
                                       "through the apt module's desired state instead");
    EXPECT_EQ(f.requests, 0);
    f.expectUntouched();
  }
}

TEST(AppSelfUpdate, AnUnreadablePackageDatabaseRefusesRatherThanGuesses) {
  Fixture f;
  // A file where the database's info directory should be.
  f.dpkg.write("info", "not a directory");
  TempDir src;
  auto r = f.file_({{"path", Value(src.write("new-agent", someProgram()))}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot tell whether a package owns " + f.target + ": open " + f.dpkg.file("info") +
                                     ": not a directory");
  f.expectUntouched();
}

TEST(AppSelfUpdate, WithoutAKnownExecutableNothingIsReplaced) {
  Fixture f([](AppOptions& o) { o.executablePath = {}; });
  TempDir src;
  auto r = f.file_({{"path", Value(src.write("new-agent", someProgram()))}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the agent's executable path is unknown");
  f.expectUntouched();
}

TEST(AppSelfUpdate, TheExecutableAtStartIsTheFileThisProcessRuns) {
  auto exe = executableAtStart("ignored-when-the-system-can-tell");
  ASSERT_TRUE(exe) << exe.error().message();
  struct stat mine{}, named{};
  ASSERT_EQ(stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(stat(exe->c_str(), &named), 0);
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
}

}  // namespace
}  // namespace halvora::app
