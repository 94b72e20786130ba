#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/clamav/scan_command.h"
#include "support/test_support.h"

namespace halvora::clamav {
namespace {

using Args = std::vector<std::string>;

const Args kFixed = {"--no-summary", "--infected", "--recursive", "--max-filesize=50M"};

Args plus(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClamAVScanArgumentsTest, ExclusionsAreCleanedEscapedAndPaired) {
  struct Case {
    std::string name;
    Args excludes;
    Args want;  // after the fixed options, before the paths
  } cases[] = {
      {"defaults",
       {"/proc", "/sys", "/dev", "/tmp"},
       {"--exclude=^/proc(/|$)", "--exclude-dir=^/proc(/|$)", "--exclude=^/sys(/|$)", "--exclude-dir=^/sys(/|$)",
        "--exclude=^/dev(/|$)", "--exclude-dir=^/dev(/|$)", "--exclude=^/tmp(/|$)", "--exclude-dir=^/tmp(/|$)"}},
      {"empty and dot add nothing", {"", ".", "./", "a/.."}, {}},
      {"trailing slash", {"/var/log/"}, {"--exclude=^/var/log(/|$)", "--exclude-dir=^/var/log(/|$)"}},
      {"doubled slash", {"/var//log"}, {"--exclude=^/var/log(/|$)", "--exclude-dir=^/var/log(/|$)"}},
      {"dot dot", {"/../srv/./x/../y"}, {"--exclude=^/srv/y(/|$)", "--exclude-dir=^/srv/y(/|$)"}},
      {"metacharacter", {"/opt/a+b"}, {"--exclude=^/opt/a\\+b(/|$)", "--exclude-dir=^/opt/a\\+b(/|$)"}},
      {"every metacharacter",
       {"/x\\.+*?()|[]{}^$"},
       {"--exclude=^/x\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$(/|$)",
        "--exclude-dir=^/x\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$(/|$)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanArguments(c.excludes, {"/srv", "/home"}), plus(plus(kFixed, c.want), {"/srv", "/home"})) << c.name;
  }
}

TEST(ClamAVScanArgumentsTest, PathsKeepTheirOrderAndNeverReadAsOptions) {
  EXPECT_EQ(scanArguments({}, {}), kFixed);
  EXPECT_EQ(scanArguments({}, {"b", "", "a b"}), plus(kFixed, {"b", "", "a b"}));
  // A path such as --remove would make the scanner delete what it finds.
  EXPECT_EQ(scanArguments({}, {"--remove", "-", "/-x"}), plus(kFixed, {"./--remove", "./-", "/-x"}));
}

TEST(ClamAVShellLineTest, EveryArgumentIsOneSingleQuotedWord) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), R"('it'\''s')");
  EXPECT_EQ(throttledShellLine({"--infected", "/a'b"}),
            R"((clamscan '--infected' '/a'\''b' & pid=$!; cpulimit -p "$pid" -l 20; wait "$pid"; exit $?))");
}

// bash reads each quoted word back as exactly the argument that went in.
TEST(ClamAVShellLineTest, BashReadsTheWordsBackUnchanged) {
  const Args hostile = {"it's", "a;b", "`id`", "$(id)", "$HOME", "\"q\"", "back\\slash", "", "new\nline", "*", "~"};
  std::string line = "printf '%s\\0'";
  for (const auto& a : hostile) line += " " + shellQuote(a);
  auto r = testing::runCaptured({"bash", "-c", line});
  ASSERT_EQ(r.status, 0) << r.err;
  Args got;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\0', pos);
    got.push_back(r.out.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(got, hostile);
}

}  // namespace
}  // namespace halvora::clamav
