/*
 * Checks how the os module reads its release file, finds the host name and time zone, and applies
 * a wanted state. The OsRelease cases feed text or files straight to the parser and loader. The
 * OsModule cases build a module over a temporary directory with a given host name and, in all but
 * the last, a fake program runner. A case keeps hold of that runner, so it can change an answer
 * between calls and read back the arguments used.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "modules/os/os_module.h"
#include "modules/os/os_release.h"
#include "support/captured_output.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora::os {
namespace {

using testing::CapturedOutput;
using testing::FakeProgramRunner;
using testing::TempDir;

// Nine of the twelve lines make an entry, and NAME appears twice with the later value winning,
// which leaves eight keys. A line without an equals sign is dropped, as is a value that opens with
// a double quote but has another quote inside or text after the closing one. The first equals sign
// splits, and blanks, single quotes and a leading # stay.
TEST(OsRelease, LineRules) {
  os::ReleaseTable t = os::parseRelease(
      "NAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\r\n"
      "PRETTY='single quoted'\n"
      "BAD=\"has \" quote\"\n"
      "TRAIL=\"x\"y\n"
      "EQ=a=b\n"
      " SPACED = v \n"
      "# comment without equals\n"
      "#C=commented\n"
      "=empty key\n"
      "NAME=second\n"
      "LAST=no terminator");
  EXPECT_EQ(t["NAME"], "second");
  EXPECT_EQ(t["VERSION_ID"], "12");
  EXPECT_EQ(t["PRETTY"], "'single quoted'");
  EXPECT_FALSE(t.contains("BAD"));
  EXPECT_FALSE(t.contains("TRAIL"));
  EXPECT_EQ(t["EQ"], "a=b");
  EXPECT_EQ(t[" SPACED "], " v ");
  EXPECT_EQ(t["#C"], "commented");
  EXPECT_EQ(t[""], "empty key");
  EXPECT_EQ(t["LAST"], "no terminator");
  EXPECT_EQ(t.size(), 8u);
}

TEST(OsRelease, OverlongLineEndsTheReading) {
  // The limit lies between the two texts: a line of 65536 characters stops the reading, so B=2
  // after it is lost while A=1 before it stays. The line in the second text has 2 + 65533 = 65535
  // characters and still fits.
  std::string text = "A=1\n" + std::string(65536, 'x') + "\nB=2\n";
  os::ReleaseTable t = os::parseRelease(text);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t["A"], "1");
  std::string fits = "A=" + std::string(65533, 'y') + "\nB=2\n";
  EXPECT_EQ(os::parseRelease(fits).size(), 2u);
}

// A module over files in dir; programs answer through the given runner (the
// real one when none is given).
OsModule module(const TempDir& dir, const std::string& release, Result<std::string> host = std::string("box"),
                ProgramRunner* programs = nullptr) {
  OsOptions o;
  // An empty release text means no file at all, not an empty file. The time zone file is just a
  // path here; a case that needs it writes it later.
  o.osReleasePath = release.empty() ? dir.file("missing") : dir.write("os-release", release);
  o.timezonePath = dir.file("timezone");
  ModuleContext context;
  context.hostname = [host] { return host; };
  if (programs != nullptr) context.programs = programs;
  return OsModule(context, o);
}

// ID is preferred to NAME as soon as the key exists: the second case has a bare ID= and gives an
// empty os, not Debian. VERSION_CODENAME goes before VERSION_ID, so the third case gives bookworm,
// not 12. Unknown stands in when the file is missing.
TEST(OsModule, ModuleDataFallbacks) {
  struct Case {
    std::string release;
    std::string os, rel;
  } cases[] = {
      {"NAME=\"Fedora Linux\"\nVERSION_ID=\"39\"\n", "Fedora Linux", "39"},
      {"ID=\nNAME=Debian\nVERSION=\"12 (bookworm)\"\n", "", "12 (bookworm)"},
      {"ID=debian\nVERSION_CODENAME=bookworm\nVERSION_ID=12\n", "debian", "bookworm"},
      {"", "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeProgramRunner programs;
    OsModule m = module(dir, c.release, std::string("box"), &programs);
    ValueMap data = m.CollectModuleData();
    EXPECT_EQ(*toJson(Value(data)),
              "{\"hostname\":\"box\",\"os\":\"" + c.os + "\",\"platform\":\"linux\",\"release\":\"" + c.rel + "\"}");
  }
}

TEST(OsModule, UnreadableHostNameGivesEmptyDataOnTheConsole) {
  TempDir dir;
  FakeProgramRunner programs;
  OsModule m = module(dir, "ID=debian\n", fail("uname: operation not permitted"), &programs);
  {
    CapturedOutput out;
    EXPECT_TRUE(m.CollectModuleData().empty());
    EXPECT_EQ(out.console(), "uname: operation not permitted\n");
  }

  // The host name still fails, but here it becomes unknown with a warning in the log, and the time
  // zone is reported all the same, with its blanks trimmed.
  programs.answer("timedatectl", " Europe/Berlin \n");
  CapturedOutput out;
  auto state = m.GetCurrentState();
  ASSERT_TRUE(state);
  EXPECT_EQ(*toJson(*state), "{\"hostname\":\"unknown\",\"timezone\":\"Europe/Berlin\"}");
  EXPECT_NE(out.log().find("Warning: failed to get hostname: uname: operation not permitted\n"), std::string::npos);
  EXPECT_EQ(programs.argsOf("timedatectl"),
            (std::vector<std::vector<std::string>>{{"show", "--property=Timezone", "--value"}}));
}

TEST(OsModule, TimezoneFallsBackToFileThenUtc) {
  TempDir dir;
  FakeProgramRunner programs;
  OsModule m = module(dir, "", std::string("box"), &programs);
  programs.answer("timedatectl", "", 1);
  EXPECT_EQ(m.getCurrentTimezone(), "UTC");
  dir.write("timezone", "\n Etc/UTC \n");
  EXPECT_EQ(m.getCurrentTimezone(), "Etc/UTC");
  // A successful run is believed even when it prints nothing: the result is empty although the
  // file still holds Etc/UTC.
  programs.answer("timedatectl", "");
  EXPECT_EQ(m.getCurrentTimezone(), "");
  // A planted oversized or endless file is not read.
  programs.answer("timedatectl", "", 1);
  dir.write("timezone", std::string(8192, 'Z'));
  EXPECT_EQ(m.getCurrentTimezone(), "UTC");
}

TEST(OsRelease, OversizedOrEndlessFileIsNotRead) {
  TempDir dir;
  // Ten bytes over the limit, with a valid first line, so the empty table shows that the file is
  // refused whole and not cut at the limit.
  std::string big = "ID=debian\n" + std::string(os::kMaxReleaseBytes, '#');
  EXPECT_TRUE(os::LoadRelease(dir.write("big", big)).empty());
  EXPECT_TRUE(os::LoadRelease("/dev/zero").empty());
  EXPECT_EQ(os::LoadRelease(dir.write("fits", "ID=debian\n"))["ID"], "debian");
}

TEST(OsModule, CommandAndValidation) {
  TempDir dir;
  FakeProgramRunner programs;
  OsModule m = module(dir, "", std::string("box"), &programs);
  auto table = m.GetCommands();
  ASSERT_TRUE(table);
  EXPECT_EQ(*table->at("command1")(ValueMap{{"x", Value(1)}}), Value("Executed command1"));
  EXPECT_TRUE(m.ValidateDesiredState(Value(ValueMap{})));
  for (const Value& bad : {Value(), Value(ValueList{}), Value("x")}) {
    EXPECT_EQ(m.ValidateDesiredState(bad).error().message(), "configuration must be an object");
    EXPECT_EQ(m.ReconcileToDesiredState(bad).error().message(), "invalid os configuration type");
  }
}

TEST(OsModule, ReconcileAppliesOnlyWhatDiffers) {
  TempDir dir;
  FakeProgramRunner programs;
  OsModule m = module(dir, "", std::string("box"), &programs);
  programs.answer("hostnamectl", "");
  // One program both reads and sets the zone, so the answer depends on the first argument: show
  // succeeds with UTC and set-timezone fails.
  programs.on("timedatectl", [](const Command& c) {
    if (!c.args.empty() && c.args[0] == "show") return testing::exitedWith(c, 0, "UTC\n");
    return testing::exitedWith(c, 1, "Failed to set time zone: Invalid\n");
  });

  // Same values, blanks, wrong types: nothing runs, no changes.
  {
    CapturedOutput out;
    // The host name equals the current one once trimmed, and the number 42 is passed over before
    // the zone is looked up, so not even show is run.
    auto none = m.ReconcileToDesiredState(
        Value(ValueMap{{"hostname", Value(" box ")}, {"timezone", Value(42)}, {"other", Value("x")}}));
    EXPECT_EQ(out.log(), "");
    ASSERT_TRUE(none && *none);
    EXPECT_TRUE((*none)->Success);
    EXPECT_EQ(*toJson(toValue(**none)), "{\"moduleName\":\"os\",\"changesApplied\":[],\"success\":true}");
    EXPECT_TRUE(programs.calls().empty());
  }

  CapturedOutput out;
  auto r = m.ReconcileToDesiredState(
      Value(ValueMap{{"hostname", Value("  web-01\t")}, {"timezone", Value("Mars/Base")}}));
  std::string log = out.log();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->Success) << "a failed change shows only in its record";
  EXPECT_EQ(programs.argsOf("hostnamectl"), (std::vector<std::vector<std::string>>{{"set-hostname", "web-01"}}));
  // The current zone is read first, as it is needed both for the comparison and for oldValue.
  EXPECT_EQ(programs.argsOf("timedatectl"),
            (std::vector<std::vector<std::string>>{{"show", "--property=Timezone", "--value"},
                                                   {"set-timezone", "Mars/Base"}}));
  EXPECT_EQ(*toJson(toValue(**r)),
            "{\"moduleName\":\"os\",\"changesApplied\":["
            "{\"action\":\"configure\",\"resource\":\"hostname\",\"oldValue\":\"box\",\"newValue\":\"web-01\","
            "\"success\":true},"
            "{\"action\":\"configure\",\"resource\":\"timezone\",\"oldValue\":\"UTC\",\"newValue\":\"Mars/Base\","
            "\"success\":false,\"errorMsg\":\"failed to set timezone: exit status 1, output: Failed to set time "
            "zone: Invalid\\n\"}],\"success\":true}");
  EXPECT_NE(log.find("Changing hostname from box to web-01\n"), std::string::npos);
  EXPECT_NE(log.find("Changing timezone from UTC to Mars/Base\n"), std::string::npos);
}

// Through the real runner, as the binary runs it: a tool missing from PATH.
TEST(OsModule, MissingToolIsReportedInTheRecord) {
  TempDir dir;
  OsModule m = module(dir, "", fail("no host"));
  // The directory holds no programs, so the lookup fails before anything starts, and the message
  // ends with an empty output.
  testing::ScopedEnv path("PATH", dir.path());
  auto r = m.ReconcileToDesiredState(Value(ValueMap{{"hostname", Value("h")}}));
  ASSERT_TRUE(r && *r);
  const ChangeRecord& c = (*r)->ChangesApplied->at(0);
  EXPECT_EQ(c.OldValue, Value("")) << "an unreadable host name counts as empty";
  EXPECT_FALSE(c.Success);
  EXPECT_EQ(c.ErrorMsg,
            "failed to set hostname: exec: \"hostnamectl\": executable file not found in $PATH, output: ");
}

}  // namespace
}  // namespace halvora::os
