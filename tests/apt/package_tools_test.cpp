#include "apt/package_tools.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvora::apt {
namespace {

using halvora::testing::FakePrograms;
using halvora::testing::ScopedEnv;
using halvora::testing::TempDir;
using Calls = std::vector<std::vector<std::string>>;

// The real runner: these tests run fake package tools first on PATH.
PackageTools tools() { return PackageTools(systemPrograms()); }

const char* kStableCliWarning = "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n";

TEST(Search, PassesTheFormatArgumentAndParsesRows) {
  FakePrograms fakes;
  // The format argument holds tabs and a final line feed, so it is stored
  // byte for byte rather than one argument per line.
  std::string argsFile = fakes.dir() + "/dpkg-query.args";
  fakes.add("dpkg-query",
            "printf '%s|' \"$@\" > '" + argsFile + "'\n"
            "printf 'adduser\\tall\\tinstalled\\t3.134\\t849\\tadd and remove users\\n'\n"
            "printf 'libfoo\\tamd64\\tinstalled\\t1.0\\t\\tfoo\\n'\n");
  auto got = tools().Search("*");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "adduser");
  EXPECT_EQ((*got)[1].InstalledSizeKB, 0);
  EXPECT_EQ(testing::readFileOrDie(argsFile),
            "-W|-f=${Package}\t${Architecture}\t${db:Status-Status}\t${Version}\t${Installed-Size}\t"
            "${Binary:summary}\n|*|");
}

TEST(Search, NoMatchIsAnEmptyListOtherFailuresAreErrors) {
  FakePrograms fakes;
  fakes.addRecording("dpkg-query", "", 1, "dpkg-query: no packages found matching nosuch\n");
  auto none = tools().Search("nosuch");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  fakes.addRecording("dpkg-query", "partial\n", 2, "dpkg-query: error: cannot access database\n");
  auto failed = tools().Search("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "running dpkg-query: exit status 2 - partial\ndpkg-query: error: cannot access database\n");
}

TEST(CheckForUpdates, ReturnsOutputAndFailureUnchanged) {
  FakePrograms fakes;
  fakes.addRecording("apt-get", "Hit:1 http://deb.debian.org/debian bookworm InRelease\n", 100,
                     "E: Could not get lock /var/lib/apt/lists/lock\n");
  ToolOutput r = tools().CheckForUpdates();
  EXPECT_EQ(fakes.calls("apt-get"), (Calls{{"update", "-q"}}));
  EXPECT_EQ(r.output,
            "Hit:1 http://deb.debian.org/debian bookworm InRelease\nE: Could not get lock /var/lib/apt/lists/lock\n");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "exit status 100");
}

TEST(ListTools, ArgumentsStdoutOnlyAndFailures) {
  FakePrograms fakes;
  fakes.addRecording("apt",
                     "Listing...\nbase-files/stable 12.4+deb12u6 amd64 [upgradable from: 12.4+deb12u5]\n", 0,
                     kStableCliWarning);
  auto up = tools().ListUpgradable();
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(up->size(), 1u) << "the warning on standard error is not parsed";
  EXPECT_EQ((*up)[0].Version, "12.4+deb12u6");

  fakes.addRecording("apt", "Listing...\nadduser/stable,now 3.134 all [installed]\n", 0, kStableCliWarning);
  auto inst = tools().ListInstalled();
  ASSERT_TRUE(inst) << inst.error().message();
  ASSERT_EQ(inst->size(), 1u);
  EXPECT_TRUE((*inst)[0].Installed);
  EXPECT_EQ(fakes.calls("apt"), (Calls{{"list", "--upgradable"}, {"list", "--installed"}}));

  fakes.addRecording("apt", "", 100);
  auto failed = tools().ListInstalled();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "running apt list: exit status 100");
  auto failedUp = tools().ListUpgradable();
  ASSERT_FALSE(failedUp);
  EXPECT_EQ(failedUp.error().message(), "running apt list: exit status 100");
}

TEST(ListTools, MissingProgram) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto got = tools().ListInstalled();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "running apt list: exec: \"apt\": executable file not found in $PATH");
}

TEST(Upgrade, ArgumentsEnvironmentAndRefusals) {
  FakePrograms fakes;
  fakes.addRecording("apt-get", "Reading package lists...\n", 0, "W: something\n");

  ToolOutput all = tools().Upgrade({});
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.output, "Reading package lists...\nW: something\n");

  std::vector<Package> some{{.Name = "curl"}, {.Name = "libc6"}};
  ToolOutput named = tools().Upgrade(some);
  EXPECT_FALSE(named.error);
  EXPECT_EQ(fakes.calls("apt-get"), (Calls{{"upgrade", "-y"}, {"upgrade", "-y", "curl", "libc6"}}));
  EXPECT_NE(fakes.lastEnvironment("apt-get").find("\nDEBIAN_FRONTEND=noninteractive\n"), std::string::npos);

  std::vector<Package> unnamed{{.Name = "curl"}, {}};
  ToolOutput refused = tools().Upgrade(unnamed);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "apt.Upgrade: Invalid package with empty Name");
  std::vector<Package> option{{.Name = "-oAPT::Update::Pre-Invoke::=touch /tmp/x"}};
  ToolOutput optionRefused = tools().Upgrade(option);
  ASSERT_TRUE(optionRefused.error);
  EXPECT_EQ(optionRefused.error->message(),
            "apt.Upgrade: Invalid package name \"-oAPT::Update::Pre-Invoke::=touch /tmp/x\"");
  EXPECT_EQ(fakes.calls("apt-get").size(), 2u) << "refused lists run nothing";

  fakes.addRecording("apt-get", "E: Unable to locate package nosuch\n", 100);
  std::vector<Package> missing{{.Name = "nosuch"}};
  ToolOutput failed = tools().Upgrade(missing);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "exit status 100");
  EXPECT_EQ(failed.output, "E: Unable to locate package nosuch\n") << "output kept on failure";
}

TEST(CandidateVersion, PolicyOutputs) {
  const char* policy =
      "curl:\n"
      "  Installed: 7.88.1-10\n"
      "  Candidate: 7.88.1-10+deb12u5\n"
      "  Version table:\n"
      "     7.88.1-10+deb12u5 500\n"
      "        500 http://deb.debian.org/debian bookworm/main amd64 Packages\n"
      " *** 7.88.1-10 100\n";
  EXPECT_EQ(parseCandidateVersion(policy).value_or("?"), "7.88.1-10+deb12u5");
  EXPECT_EQ(parseCandidateVersion("x:\r\n  Installed: 1\r\n  Candidate:\t2.0\r\n").value_or("?"), "2.0");
  EXPECT_EQ(parseCandidateVersion("x:\n  Candidate:\n  Candidate: 3.0\n").value_or("?"), "3.0")
      << "a Candidate line without a value is passed over";

  auto none = parseCandidateVersion("ghost:\n  Installed: (none)\n  Candidate: (none)\n  Version table:\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no candidate version available");
  auto unparsable = parseCandidateVersion("N: Unable to locate package ghost\n");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "could not parse candidate version");
  EXPECT_FALSE(parseCandidateVersion(""));
}

}  // namespace
}  // namespace halvora::apt
