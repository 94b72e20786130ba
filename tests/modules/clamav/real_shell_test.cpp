// The scan with the real process runner and bash, the scanner and cpulimit
// being fake programs first on PATH, as on a host (not a container).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "clamav_fixture.h"
#include "support/test_support.h"

namespace halvora::clamav {
namespace {

// Whether the process is gone (a zombie nobody reaps counts as gone).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

pid_t pidIn(const std::string& path) {
  pid_t pid = 0;
  testing::waitUntil([&] {
    std::ifstream f(path);
    return f >> pid && pid > 0;
  }, std::chrono::seconds(2), std::chrono::milliseconds(20));
  return pid > 0 ? pid : 0;
}

class ClamAVRealShellTest : public ClamAVTest {
 protected:
  ClamAVRealShellTest() {
    ::unlink(options_.container.dockerEnvFile.c_str());
    host_.write("cgroup", "0::/\n");
    context_.programs = &systemPrograms();
    fakes_.addRecording("pgrep", "", 1);
    fakes_.addRecording("cpulimit", "");
  }

  testing::FakePrograms fakes_;
};

TEST_F(ClamAVRealShellTest, HostileScanPathReachesTheScannerAsOneArgument) {
  fakes_.addRecording("clamscan", "");
  const std::string marker = host_.file("pwned");
  const std::vector<std::string> hostile = {
      "/srv/it's; touch " + marker + " ; '",
      "/srv/`touch " + marker + "`",
      "/srv/$(touch " + marker + ")",
      "/srv/a\"b\\c",
  };
  auto outcome = module().scans().performScan(hostile, "on-demand");
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
  EXPECT_EQ(outcome.result.Status, "completed");

  auto scans = fakes_.calls("clamscan");
  ASSERT_EQ(scans.size(), 1u);
  std::vector<std::string> tail(scans[0].end() - 4, scans[0].end());
  EXPECT_EQ(tail, hostile);
  EXPECT_FALSE(pathExists(marker)) << "the shell ran a path as a command";

  // cpulimit was attached to the scanner at a fifth of a processor.
  auto limits = fakes_.calls("cpulimit");
  ASSERT_EQ(limits.size(), 1u);
  ASSERT_EQ(limits[0].size(), 4u);
  EXPECT_EQ(limits[0][0], "-p");
  EXPECT_GT(std::stoi(limits[0][1]), 0);
  EXPECT_EQ(limits[0][2], "-l");
  EXPECT_EQ(limits[0][3], "20");
}

TEST_F(ClamAVRealShellTest, ScannerStatusPassesThroughTheShell) {
  fakes_.addRecording("clamscan", "/srv/x: Eicar-Test-Signature FOUND\n", 1);
  auto outcome = module().scans().performScan({"/srv"}, "on-demand");
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.Status, "completed_with_infections");
  EXPECT_EQ(outcome.result.InfectedFiles, 1);

  fakes_.addRecording("clamscan", "", 2, "ERROR: Can't open /srv/y\n");
  outcome = module().scans().performScan({"/srv"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.ErrorMessage, "exit status 2: ERROR: Can't open /srv/y");
}

TEST_F(ClamAVRealShellTest, TimeLimitKillsTheShellTheScannerAndCpulimit) {
  const std::string scanPid = host_.file("clamscan.pid");
  const std::string limitPid = host_.file("cpulimit.pid");
  fakes_.add("clamscan", "echo $$ > '" + scanPid + "'\nexec sleep 60\n");
  // A cpulimit that outlives its target, as a stuck one would.
  fakes_.add("cpulimit", "echo $$ > '" + limitPid + "'\nexec sleep 60\n");
  ClamAVConfig config = section_;
  config.ScanTimeout = 1;
  section_ = config;
  context_.monotonic = &monotonicClock();

  auto outcome = module().scans().performScan({"/srv"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->message(), "signal: killed");
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_EQ(outcome.result.ErrorMessage, "signal: killed");
  EXPECT_NE(outcome.result.Duration, "0s");
  EXPECT_TRUE(logged("ClamAV on-demand scan failed after " + outcome.result.Duration + ": signal: killed"));

  const pid_t scanner = pidIn(scanPid);
  const pid_t limiter = pidIn(limitPid);
  ASSERT_GT(scanner, 0);
  ASSERT_GT(limiter, 0);
  testing::waitUntil([&] { return gone(scanner) && gone(limiter); }, std::chrono::seconds(2),
                     std::chrono::milliseconds(20));
  EXPECT_TRUE(gone(scanner));
  EXPECT_TRUE(gone(limiter));
}

TEST_F(ClamAVRealShellTest, ScannerKilledByASignalIsAnError) {
  // In a container the scanner runs directly, so its own signal is seen.
  host_.write("dockerenv", "");
  fakes_.add("clamscan", "kill -SEGV $$\n");
  auto outcome = module().scans().performScan({"/srv"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_TRUE(outcome.result.ErrorMessage.starts_with("signal: segmentation fault")) << outcome.result.ErrorMessage;
}

// The documented bound: 1024 paths, none over 4096 bytes, 1 MiB together.
std::vector<std::string> pathsAtTheBound() {
  std::vector<std::string> paths;
  size_t total = 0;
  for (size_t i = 0; i < kMaxScanPaths; ++i) {
    const size_t left = kMaxScanPaths - i;
    size_t len = i < 128 ? kMaxScanPathBytes : (kMaxScanPathsTotalBytes - total) / left;
    if (left == 1) len = kMaxScanPathsTotalBytes - total;
    std::string p = "/srv/" + std::to_string(i) + "/";
    p += std::string(len - p.size(), 'p');
    total += p.size();
    paths.push_back(std::move(p));
  }
  return paths;
}

// The bound holds end to end, on a host (through bash and cpulimit) and in a
// container: the scanner receives every path, whole and in order.
TEST_F(ClamAVRealShellTest, DocumentedPathBoundReachesTheScanner) {
  const std::vector<std::string> paths = pathsAtTheBound();
  size_t total = 0;
  for (const auto& p : paths) total += p.size();
  ASSERT_EQ(paths.size(), kMaxScanPaths);
  ASSERT_EQ(total, kMaxScanPathsTotalBytes);
  ASSERT_EQ(paths.front().size(), kMaxScanPathBytes);

  ValueList asArgument;
  for (const auto& p : paths) asArgument.emplace_back(p);
  auto checked = scanPathsArgument({{"paths", Value(asArgument)}});
  ASSERT_TRUE(checked) << checked.error().message();

  for (bool container : {false, true}) {
    if (container) host_.write("dockerenv", "");
    fakes_.addRecording("clamscan", "");
    testing::CapturedOutput quiet;
    auto outcome = module().scans().performScan(*checked, "on-demand");
    ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
    EXPECT_EQ(outcome.result.Status, "completed");
    auto scans = fakes_.calls("clamscan");
    ASSERT_EQ(scans.size(), container ? 2u : 1u);
    ASSERT_GE(scans.back().size(), paths.size());
    std::vector<std::string> tail(scans.back().end() - static_cast<long>(paths.size()), scans.back().end());
    EXPECT_TRUE(tail == paths) << (container ? "container" : "host");
    // Each log line stays bounded although the list is 1 MiB.
    for (const auto& m : quiet.logMessages()) EXPECT_LT(m.size(), 8192u) << m.substr(0, 100);
  }
}

// Beyond the bound the scan fails with a clear text and nothing runs, not
// even the check for another scan.
TEST_F(ClamAVRealShellTest, PathsBeyondTheBoundRunNothing) {
  fakes_.addRecording("clamscan", "");
  std::vector<std::string> paths = pathsAtTheBound();
  paths.back() += "x";
  ValueList asArgument;
  for (const auto& p : paths) asArgument.emplace_back(p);
  auto checked = scanPathsArgument({{"paths", Value(asArgument)}});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "scan paths take 1048577 bytes together (at most 1048576)");

  // The same list reaching the scan another way (the configured paths).
  auto outcome = module().scans().performScan(paths, "scheduled");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->message(), "scan paths take 1048577 bytes together (at most 1048576)");
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_EQ(outcome.result.ErrorMessage, "scan paths take 1048577 bytes together (at most 1048576)");
  EXPECT_TRUE(fakes_.calls("clamscan").empty());
  EXPECT_TRUE(fakes_.calls("pgrep").empty());
  EXPECT_TRUE(fakes_.calls("cpulimit").empty());
}

// An environment that leaves too little room for the arguments is found
// before the start, with the system's own figure, and nothing runs.
TEST_F(ClamAVRealShellTest, ArgumentsTheSystemCannotTakeRunNothing) {
  fakes_.addRecording("clamscan", "");
  const long argMax = ::sysconf(_SC_ARG_MAX);
  ASSERT_GT(argMax, 0);
  const size_t fill = std::min<size_t>(static_cast<size_t>(argMax), 6 << 20) - 512 * 1024;
  // Many variables: one alone may not exceed 128 KiB.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (size_t done = 0, i = 0; done < fill; done += 100'000, ++i) {
    env.push_back(std::make_unique<testing::ScopedEnv>("HALVORA_TEST_FILL_" + std::to_string(i), std::string(100'000, 'e')));
  }
  auto outcome = module().scans().performScan(pathsAtTheBound(), "on-demand");
  env.clear();
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_TRUE(outcome.error->message().starts_with("scan arguments and environment take ")) << outcome.error->message();
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_TRUE(fakes_.calls("clamscan").empty());
  EXPECT_TRUE(fakes_.calls("cpulimit").empty());
}

}  // namespace
}  // namespace halvora::clamav
