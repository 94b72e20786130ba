#include <gtest/gtest.h>

#include "core/json.h"
#include "modules/os/os_module.h"
#include "modules/os/os_release.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::FakePrograms;
using testing::TempDir;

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
  std::string text = "A=1\n" + std::string(65536, 'x') + "\nB=2\n";
  os::ReleaseTable t = os::parseRelease(text);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t["A"], "1");
  std::string fits = "A=" + std::string(65533, 'y') + "\nB=2\n";
  EXPECT_EQ(os::parseRelease(fits).size(), 2u);
}

OsOptions options(const TempDir& dir, const std::string& release, Result<std::string> host = std::string("box")) {
  OsOptions o;
  o.osReleasePath = release.empty() ? dir.file("missing") : dir.write("os-release", release);
  o.timezonePath = dir.file("timezone");
  o.hostname = [host] { return host; };
  return o;
}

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
    OsModule m(options(dir, c.release));
    ValueMap data = m.CollectModuleData();
    EXPECT_EQ(*toJson(Value(data)),
              "{\"hostname\":\"box\",\"os\":\"" + c.os + "\",\"platform\":\"linux\",\"release\":\"" + c.rel + "\"}");
  }
}

TEST(OsModule, UnreadableHostNameGivesEmptyDataOnTheConsole) {
  TempDir dir;
  OsModule m(options(dir, "ID=debian\n", fail("uname: operation not permitted")));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(m.CollectModuleData().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "uname: operation not permitted\n");

  ::testing::internal::CaptureStderr();
  FakePrograms fakes;
  fakes.add("timedatectl", "echo ' Europe/Berlin '");
  auto state = m.GetCurrentState();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state);
  EXPECT_EQ(*toJson(*state), "{\"hostname\":\"unknown\",\"timezone\":\"Europe/Berlin\"}");
  EXPECT_NE(log.find("Warning: failed to get hostname: uname: operation not permitted\n"), std::string::npos);
}

TEST(OsModule, TimezoneFallsBackToFileThenUtc) {
  TempDir dir;
  OsModule m(options(dir, ""));
  FakePrograms fakes;
  fakes.add("timedatectl", "exit 1");
  EXPECT_EQ(m.getCurrentTimezone(), "UTC");
  dir.write("timezone", "\n Etc/UTC \n");
  EXPECT_EQ(m.getCurrentTimezone(), "Etc/UTC");
  fakes.add("timedatectl", "printf ''");
  EXPECT_EQ(m.getCurrentTimezone(), "");
}

TEST(OsModule, CommandAndValidation) {
  TempDir dir;
  OsModule m(options(dir, ""));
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
  OsModule m(options(dir, ""));
  FakePrograms fakes;
  fakes.addRecording("hostnamectl", "");
  fakes.add("timedatectl",
            "if [ \"$1\" = show ]; then echo UTC; exit 0; fi\n"
            "printf '%s\\n' \"$@\" >> " + fakes.dir() + "/tz.calls\necho 'Failed to set time zone: Invalid' ; exit 1");

  // Same values, blanks, wrong types: nothing runs, no changes.
  ::testing::internal::CaptureStderr();
  auto none = m.ReconcileToDesiredState(
      Value(ValueMap{{"hostname", Value(" box ")}, {"timezone", Value(42)}, {"other", Value("x")}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->Success);
  EXPECT_EQ(*toJson(toValue(**none)), "{\"moduleName\":\"os\",\"changesApplied\":[],\"success\":true}");
  EXPECT_TRUE(fakes.calls("hostnamectl").empty());

  ::testing::internal::CaptureStderr();
  auto r = m.ReconcileToDesiredState(
      Value(ValueMap{{"hostname", Value("  web-01\t")}, {"timezone", Value("Mars/Base")}}));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->Success) << "a failed change shows only in its record";
  EXPECT_EQ(fakes.calls("hostnamectl"), (std::vector<std::vector<std::string>>{{"set-hostname", "web-01"}}));
  EXPECT_EQ(testing::readFileOrDie(fakes.dir() + "/tz.calls"), "set-timezone\nMars/Base\n");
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

TEST(OsModule, MissingToolIsReportedInTheRecord) {
  TempDir dir;
  OsModule m(options(dir, "", fail("no host")));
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
}  // namespace halvora
