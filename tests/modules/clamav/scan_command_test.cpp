/*
 * Checks how scan paths and exclusions become the scanner's command line, and which input is
 * refused beforehand. scanArguments puts the fixed options first, then the exclusion patterns,
 * then the paths, and throttledShellArguments places such a list behind a fixed bash script.
 * checkScanPaths bounds the paths themselves, while checkArgumentSpace measures a finished
 * argument list against what the system can start. Argument lists are compared as whole vectors,
 * so order counts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/clamav/scan_command.h"
#include "support/test_support.h"

namespace halvora::clamav {
namespace {

using Args = std::vector<std::string>;

const Args kFixed = {"--no-summary", "--infected", "--recursive", "--max-filesize=50M"};

// The first list is taken by value, so kFixed stays unchanged and calls can be nested.
Args plus(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ClamAVScanArgumentsTest, ExclusionsAreCleanedEscapedAndPaired) {
  // Paths are cleaned before they are escaped: in "/../srv/./x/../y" the ".." at the root and the
  // "." vanish and "x/.." cancels out, leaving /srv/y. "a/.." cleans to ".", which adds nothing.
  // The ending (/|$) lets ^/proc match /proc and what lies below it, but not /process.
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

// The arguments are the shell's positional arguments, never script text.
TEST(ClamAVShellLineTest, ArgumentsFollowAFixedScript) {
  // The scanner runs in the background so that its pid can be handed to cpulimit. wait then yields
  // the scanner's own exit status, and exit passes it on to the caller.
  EXPECT_EQ(std::string(kThrottledScanScript),
            R"((clamscan "$@" & pid=$!; cpulimit -p "$pid" -l 20; wait "$pid"; exit $?))");
  // With -c, bash takes the first word after the script as $0. Without the extra "clamscan" there,
  // "--infected" would become $0 and be missing from "$@".
  EXPECT_EQ(throttledShellArguments({"--infected", "/a'b"}),
            (Args{"-c", std::string(kThrottledScanScript), "clamscan", "--infected", "/a'b"}));
  EXPECT_EQ(throttledShellArguments({}), (Args{"-c", std::string(kThrottledScanScript), "clamscan"}));
}

// bash hands the scanner exactly the arguments that went in, and runs none.
TEST(ClamAVShellLineTest, BashPassesTheArgumentsThroughUnchanged) {
  testing::FakePrograms fakes;
  // NUL ends each printed argument because an argument can hold a newline but never a NUL.
  fakes.add("clamscan", "printf '%s\\0' \"$@\"");
  fakes.add("cpulimit", "exit 0");
  const Args hostile = {"it's", "a;b", "`id`", "$(id)", "$HOME", "\"q\"", "back\\slash", "", "new\nline", "*", "~",
                        "-c", "\"$@\""};
  auto r = testing::runCaptured(plus({"bash"}, throttledShellArguments(hostile)));
  ASSERT_EQ(r.status, 0) << r.err;
  Args got;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\0', pos);
    // An empty argument shows up as a NUL right at pos, so substr gives "" and the element is
    // kept.
    got.push_back(r.out.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(got, hostile);
}

TEST(ClamAVScanPathsTest, BoundsOnCountLengthAndTotal) {
  // Each limit is tried at its last accepted value and just above it. 256 * 4096 is exactly
  // 1048576 bytes, so one more path "b" tips the total to 1048577 although count and length are
  // still fine.
  struct Case {
    const char* name;
    Args paths;
    const char* error;  // "" when accepted
  } cases[] = {
      {"none", {}, ""},
      {"1024 paths", Args(kMaxScanPaths, "/srv"), ""},
      {"1025 paths", Args(kMaxScanPaths + 1, "/srv"), "too many scan paths: 1025 (at most 1024)"},
      {"a path of 4096 bytes", {std::string(kMaxScanPathBytes, 'a')}, ""},
      {"a path of 4097 bytes", {std::string(kMaxScanPathBytes + 1, 'a')}, "scan path longer than 4096 bytes"},
      {"256 paths of 4096 bytes: 1 MiB", Args(256, std::string(kMaxScanPathBytes, 'a')), ""},
      {"1 MiB and one byte", plus(Args(256, std::string(kMaxScanPathBytes, 'a')), {"b"}),
       "scan paths take 1048577 bytes together (at most 1048576)"},
      {"1024 paths of 4096 bytes", Args(kMaxScanPaths, std::string(kMaxScanPathBytes, 'a')),
       "scan paths take 4194304 bytes together (at most 1048576)"},
      {"a NUL byte", {std::string("/a\0b", 4)}, "scan path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto st = checkScanPaths(c.paths);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// What the system could not start is refused with a clear text instead of
// the exec failing.
TEST(ClamAVScanPathsTest, ArgumentSpaceIsCheckedBeforeStarting) {
  EXPECT_TRUE(checkArgumentSpace("bash", throttledShellArguments(Args(256, std::string(kMaxScanPathBytes, 'a')))));

  // 128 * 1024 is 131072, one byte too many: Linux allows 128 KiB for one argument including its
  // closing NUL.
  auto st = checkArgumentSpace("clamscan", {std::string(128 * 1024, 'x')});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "scan argument of 131072 bytes is longer than the 131071 bytes the system takes for one argument; the "
            "scan was not started");

  // 4 MiB of arguments fit no argument list the kernel takes (at most 6 MiB,
  // usually 2 MiB).
  st = checkArgumentSpace("clamscan", Args(2048, std::string(4096, 'a')));
  ASSERT_FALSE(st);
  // Only the ends of the text are compared, since the numbers between them depend on the
  // environment and limits of the machine.
  EXPECT_TRUE(st.error().message().starts_with("scan arguments and environment take ")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" bytes the system takes for starting a program; the scan was not "
                                             "started"))
      << st.error().message();
}

}  // namespace
}  // namespace halvora::clamav
