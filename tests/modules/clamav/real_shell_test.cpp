// The scan with the real process runner and bash, the scanner and cpulimit
// being fake programs first on PATH, as on a host (not a container).
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "clamav_fixture.h"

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
  for (int i = 0; i < 100; ++i) {
    std::ifstream f(path);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    ::usleep(20'000);
  }
  return 0;
}

class ClamAVRealShellTest : public ClamAVTest {
 protected:
  ClamAVRealShellTest() {
    ::unlink(options_.dockerEnvFile.c_str());
    host_.write("cgroup", "0::/\n");
    options_.programs = &systemPrograms();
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
  auto outcome = module().performScan(hostile, "on-demand");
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
  auto outcome = module().performScan({"/srv"}, "on-demand");
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.Status, "completed_with_infections");
  EXPECT_EQ(outcome.result.InfectedFiles, 1);

  fakes_.addRecording("clamscan", "", 2, "ERROR: Can't open /srv/y\n");
  outcome = module().performScan({"/srv"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.ErrorMessage, "exit status 2: ERROR: Can't open /srv/y");
}

TEST_F(ClamAVRealShellTest, TimeLimitKillsTheShellTheScannerAndCpulimit) {
  const std::string scanPid = host_.file("clamscan.pid");
  const std::string limitPid = host_.file("cpulimit.pid");
  fakes_.add("clamscan", "echo $$ > '" + scanPid + "'\nexec sleep 60\n");
  // A cpulimit that outlives its target, as a stuck one would.
  fakes_.add("cpulimit", "echo $$ > '" + limitPid + "'\nexec sleep 60\n");
  ClamAVConfig config = *options_.config;
  config.ScanTimeout = 1;
  options_.config = config;
  options_.elapsed = &monotonicClock();

  auto outcome = module().performScan({"/srv"}, "on-demand");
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
  for (int i = 0; i < 100 && !(gone(scanner) && gone(limiter)); ++i) ::usleep(20'000);
  EXPECT_TRUE(gone(scanner));
  EXPECT_TRUE(gone(limiter));
}

TEST_F(ClamAVRealShellTest, ScannerKilledByASignalIsAnError) {
  // In a container the scanner runs directly, so its own signal is seen.
  host_.write("dockerenv", "");
  fakes_.add("clamscan", "kill -SEGV $$\n");
  auto outcome = module().performScan({"/srv"}, "on-demand");
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.result.Status, "error");
  EXPECT_TRUE(outcome.result.ErrorMessage.starts_with("signal: segmentation fault")) << outcome.result.ErrorMessage;
}

}  // namespace
}  // namespace halvora::clamav
