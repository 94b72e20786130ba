// The app module: its data and state, the version note of a reconciliation,
// and the replacement of the executable from a URL or a file.
#include "modules/app/app_module.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "core/fs.h"
#include "core/http/http_client.h"
#include "core/sha256.h"
#include "core/text.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/local_http_server.h"
#include "support/test_support.h"
#include "app_fixture.h"

namespace halvora::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::CapturedOutput;
using testing::LocalHttpServer;
using testing::TempDir;
using fixture::Fixture;
using fixture::listDir;
using fixture::someProgram;

// Covers the calls that leave the executable alone. Module data carries version and build, while
// the current state shows the version only.
TEST(AppModule, DataStateAndDesiredState) {
  Fixture f;
  EXPECT_EQ(f.module->GetName(), "app");
  EXPECT_TRUE(f.module->CanRun());
  EXPECT_EQ(Value(f.module->CollectModuleData()),
            Value(ValueMap{{"version", Value("2.0.4")}, {"build", Value("2026-05-05 15:30:29")}}));
  auto state = f.module->GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(goText(*state, true), "{Version:2.0.4}");
  auto commands = f.module->GetCommands();
  ASSERT_TRUE(commands);
  EXPECT_EQ(commands->size(), 2u);
  // These are the names that the fixture's http_ and file_ look up, so renaming a command breaks
  // the tests below as well.
  EXPECT_TRUE(commands->contains("http") && commands->contains("file"));

  auto bad = f.module->ValidateDesiredState(Value(ValueList{Value("x")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "configuration must be an object");
  EXPECT_TRUE(f.module->ValidateDesiredState(Value(ValueMap{})));
  // Reconciling makes its own type check with its own message; it does not rely on
  // ValidateDesiredState having been called first.
  auto notMap = f.module->ReconcileToDesiredState(Value("2.0.5"));
  ASSERT_FALSE(notMap);
  EXPECT_EQ(notMap.error().message(), "invalid app configuration type");
}

// A different version is only reported, not installed. The result as a whole succeeds, while its
// single change record is marked as failed and says that manual work is needed.
TEST(AppModule, ReconciliationOnlyNotesAnotherVersion) {
  struct Case {
    Value version;  // null: no entry
    // An absent entry, the running version, an empty string and a value that is not a string (205)
    // all leave the change list empty.
    bool noted;
  } cases[] = {{Value(), false}, {Value("2.0.4"), false}, {Value(""), false}, {Value(205), false},
               {Value("2.0.5"), true}};
  for (const auto& c : cases) {
    Fixture f;
    CapturedOutput out;
    ValueMap desired;
    if (!c.version.isNull()) desired["version"] = c.version;
    auto r = f.module->ReconcileToDesiredState(Value(desired));
    // The result wraps an optional, so both layers are checked here before the double dereference
    // below.
    ASSERT_TRUE(r && r->has_value()) << goText(c.version);
    const ReconciliationResult& result = **r;
    EXPECT_EQ(result.ModuleName, "app");
    EXPECT_TRUE(result.Success);
    ASSERT_TRUE(result.ChangesApplied);
    if (!c.noted) {
      EXPECT_TRUE(result.ChangesApplied->empty()) << goText(c.version);
      // Silence is part of the rule: reconciling with nothing to note must not write a log line.
      EXPECT_EQ(out.log(), "");
      continue;
    }
    ASSERT_EQ(result.ChangesApplied->size(), 1u);
    const ChangeRecord& change = result.ChangesApplied->front();
    EXPECT_EQ(change.Action, "update");
    EXPECT_EQ(change.Resource, "version");
    EXPECT_EQ(change.OldValue, Value("2.0.4"));
    EXPECT_EQ(change.NewValue, Value("2.0.5"));
    EXPECT_FALSE(change.Success);
    EXPECT_EQ(change.ErrorMsg, "App updates require manual intervention");
    EXPECT_EQ(out.logMessages(), std::vector<std::string>{"App version update requested: 2.0.4 -> 2.0.5"});
  }
}

// A missing url and an unknown key are both reported before any request goes out, which the
// counter of 0 confirms.
TEST(AppModuleHttp, ArgumentFailuresComeFirst) {
  Fixture f;
  struct Case {
    ValueMap args;
    std::string error;
  } cases[] = {
      {{}, "url: required field missing"},
      {{{"url", Value(f.url())}, {"force", Value(true)}},
       "all map keys has to be present in the validation map; got force"},
  };
  for (const auto& c : cases) {
    auto r = f.http_(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(f.requests, 0);
  f.expectUntouched();
}

TEST(AppModuleHttp, NotFoundIsTheCommandsError) {
  Fixture f;
  f.status = 404;
  f.served = "no such file";
  CapturedOutput out;
  // The digest matches the body of the 404 answer, so the status alone can be the reason for
  // refusal. The same text is returned to the caller and logged.
  auto r = f.http_({{"url", Value(f.url())}, {"sha256", Value(sha256Hex(f.served))}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Expected 200, got 404");
  EXPECT_EQ(out.logMessages(), std::vector<std::string>{"Expected 200, got 404"});
  f.expectUntouched();
}

TEST(AppModuleHttp, UnreachableHostIsAnErrorNotAnExit) {
  Fixture f;
  CapturedOutput out;
  // A privileged port nothing listens on.
  const std::string url = "http://127.0.0.1:9/agent";
  // Plain http without a digest is refused before any connection. A well-formed digest gets past
  // that step, so the failed connection is what this test sees.
  auto r = f.http_({{"url", Value(url)}, {"sha256", Value(std::string(64, '0'))}});
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest of the message depends on how the connection
  // failed.
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(out.log(), HasSubstr("Get \"" + url + "\": "));
  f.expectUntouched();
}

TEST(AppModuleHttp, RefusesWhatCannotBeTrusted) {
  // The limit equals the size of otherMachine, so that body is just small enough to be judged by
  // content, while the 5000 bytes of big exceed it.
  Fixture f([](AppOptions& o) { o.maxExecutableBytes = 4096; });
  const std::string script = "#!/bin/sh\necho replaced\n";
  std::string otherMachine = someProgram().substr(0, 4096);
  // The machine field of an ELF header follows the 16 identification bytes and the 2-byte type, so
  // it sits at offset 18. Swapping 62 and 183 gives a header that is valid but foreign on either
  // platform. Reading one byte is enough to tell the two apart on these little-endian machines;
  // writing needs both.
  const uint16_t machine = otherMachine[EI_NIDENT + 2] == 62 ? 183 : 62;  // x86-64 / AArch64
  std::memcpy(otherMachine.data() + EI_NIDENT + 2, &machine, 2);
  const std::string big = someProgram().substr(0, 5000);
  ASSERT_EQ(big.size(), 5000u);

  // The rows also fix the order of the checks. The wrong digest is paired with a foreign program,
  // so the mismatch must be reported before the header is examined. The oversized body has a
  // matching digest, so just its size can stop it.
  struct Case {
    std::string name;
    std::string served;
    std::optional<std::string> sha256;
    std::string error;  // the start of it
    // Whether the server should have been contacted. Only the plain http row without a digest is
    // turned down before a request.
    bool asked;
  } cases[] = {
      {"plain http without sha256", script, std::nullopt,
       "refusing to install " + f.url() + ": not an https URL and no sha256 given", false},
      {"wrong sha256", otherMachine, sha256Hex("something else"),
       "sha256 mismatch: expected " + sha256Hex("something else") + ", got " + sha256Hex(otherMachine), true},
      {"not a program", script, sha256Hex(script), "not an ELF executable for this machine: no ELF header", true},
      {"empty", "", sha256Hex(""), "not an ELF executable for this machine: no ELF header", true},
      {"other machine", otherMachine, sha256Hex(otherMachine), "not an ELF executable for this machine: built for",
       true},
      {"beyond the size limit", big, sha256Hex(big), "Get \"" + f.url() + "\": response body larger than 4096 bytes",
       true},
  };
  for (const auto& c : cases) {
    f.served = c.served;
    // The fixture is shared by all rows, so the counter starts again for each one.
    f.requests = 0;
    ValueMap args{{"url", Value(f.url())}};
    if (c.sha256) args["sha256"] = Value(*c.sha256);
    auto r = f.http_(args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.name;
    EXPECT_EQ(f.requests > 0, c.asked) << c.name;
    f.expectUntouched();
  }
}

TEST(AppModuleHttp, HttpsCertificateIsVerified) {
  // The development server's certificate comes from a CA of its own, which
  // the system's store does not know.
  testing::DevServer tls(HALVORA_DEVSERVER_BINARY, {"--tls", "--quiet"});
  Fixture f;
  CapturedOutput out;
  const std::string url = tls.url() + "/agent";
  // rfind with position 0 tests for a prefix. Over plain http the call would be refused for
  // lacking a digest, and the certificate would never come into play.
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  // No digest is given, which an https URL permits, so the certificate check is what has to fail
  // here.
  auto r = f.http_({{"url", Value(url)}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(r.error().message(), HasSubstr("certificate"));
  f.expectUntouched();
}

// The full path: download, digest and header check, then the swap. The directory listing shows
// that the temporary and backup names are gone afterwards.
TEST(AppModuleHttp, ReplacesTheExecutableWithAVerifiedProgram) {
  Fixture f;
  f.served = someProgram();
  auto r = f.http_({{"url", Value(f.url())}, {"sha256", Value(sha256Hex(f.served))}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Value("OK"));
  EXPECT_EQ(testing::readFileOrDie(f.target), f.served);
  EXPECT_EQ(listDir(f.dir.path()), std::vector<std::string>{"agent"}) << "neither .agent.new nor .agent.old";
  struct stat st{};
  ASSERT_EQ(stat(f.target.c_str(), &st), 0);
  // The mask drops the file type bits. 0755 is the mode the old target was written with, and the
  // new one must be executable too.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(AppModuleFile, ReplacesFromALocalFile) {
  Fixture f;
  TempDir src;
  // Written without execute permission: the source needs only to be readable, and its mode is no
  // ground for refusal.
  const std::string program = src.write("new-agent", someProgram(), 0644);
  const std::string script = src.write("script", "#!/bin/sh\n");
  // An ordinary blocking open of a FIFO waits for a writer, and none comes here. The command must
  // therefore recognise it without hanging, and name it as not a regular file.
  ASSERT_EQ(mkfifo(src.file("fifo").c_str(), 0600), 0);

  struct Case {
    ValueMap args;
    std::string error;
  } refused[] = {
      {{}, "path: required field missing"},
      {{{"path", Value(3)}}, "path must be a string, got int64"},
      {{{"path", Value(src.file("missing"))}}, "open " + src.file("missing") + ": no such file or directory"},
      {{{"path", Value(src.file("fifo"))}}, "read " + src.file("fifo") + ": not a regular file"},
      {{{"path", Value(src.path())}}, "read " + src.path() + ": not a regular file"},
      {{{"path", Value(script)}}, "not an ELF executable for this machine: no ELF header"},
  };
  for (const auto& c : refused) {
    auto r = f.file_(c.args);
    ASSERT_FALSE(r) << goText(Value(c.args));
    EXPECT_EQ(r.error().message(), c.error);
    f.expectUntouched();
  }

  // Runs on the same fixture after all the refusals, so none of them may leave anything behind
  // that hinders a later replacement.
  auto r = f.file_({{"path", Value(program)}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Value("OK"));
  EXPECT_EQ(testing::readFileOrDie(f.target), someProgram());
  EXPECT_EQ(listDir(f.dir.path()), std::vector<std::string>{"agent"});
}

// The swap takes two renames: agent to .agent.old, then .agent.new to agent. Whichever fails, the
// target must hold the old program at the end.
TEST(AppModuleFile, RollsBackWhenTheFinalRenameFails) {
  // Which rename fails: the backup of the old file, or the move of the new one.
  for (const std::string failing : {".new", "agent"}) {
    Fixture f([&](AppOptions& o) {
      // Matches on the end of the source path. ".new" hits the move of the new file, after the
      // backup has been made; "agent" hits the backup itself, since ".agent.new" does not end that
      // way. A rename from .agent.old matches neither, so restoring the backup can go through.
      // failing is copied because the callback is kept in the options.
      o.rename = [failing](const char* from, const char* to) {
        if (std::string(from).ends_with(failing)) {
          // The module builds its message from errno, so the value set here becomes the
          // "permission denied" expected below.
          errno = EACCES;
          return -1;
        }
        return systemRename(from, to);
      };
    });
    TempDir src;
    const std::string program = src.write("new-agent", someProgram());
    auto r = f.file_({{"path", Value(program)}});
    ASSERT_FALSE(r) << failing;
    // The message names the rename that failed, not the rollback that follows it.
    const std::string from = failing == ".new" ? f.dir.file(".agent.new") : f.target;
    const std::string to = failing == ".new" ? f.target : f.dir.file(".agent.old");
    EXPECT_EQ(r.error().message(), "rename " + from + " " + to + ": permission denied");
    EXPECT_EQ(testing::readFileOrDie(f.target), "old program") << failing;
    // The new file stays for inspection; no backup is left behind.
    EXPECT_EQ(listDir(f.dir.path()), (std::vector<std::string>{".agent.new", "agent"})) << failing;
  }
}

// A default context carries no HTTP client, and the constructor function must report that as an
// error instead of returning a module whose http command could not work.
TEST(NewAppModule, RefusesAContextWithoutTransport) {
  auto module = NewAppModule(ModuleContext{}, AppOptions{.version = "2.0.4", .build = "b"});
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().message(), "the app module needs an HTTP transport");
}

}  // namespace
}  // namespace halvora::app
