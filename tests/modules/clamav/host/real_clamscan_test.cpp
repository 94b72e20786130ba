// The built agent scans with the host's real clamscan. The scanner's default
// database directory gets a hash signature for a harmless fixture file for
// the length of the test (root only; the directory is left as it was found).
// Skips when clamscan is not installed. clamd, freshclam and systemctl are
// always fakes: the build machine has only the scanner.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/process.h"
#include "core/program_runner.h"
#include "modules/clamav/clamav_fixture.h"
#include "support/test_support.h"

namespace halvora::clamav {
namespace {

constexpr const char* kDatabaseDir = "/var/lib/clamav";

std::string md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Adds the signature file and removes it (and the directory, if it made it)
// again.
class TestSignature {
 public:
  explicit TestSignature(const std::string& line) {
    createdDir_ = !pathExists(kDatabaseDir);
    if (createdDir_) {
      EXPECT_TRUE(mkdirAll(kDatabaseDir, 0755).has_value());
    }
    testing::writeFile(path_, line, 0644);
  }
  ~TestSignature() {
    ::unlink(path_.c_str());
    if (createdDir_) ::rmdir(kDatabaseDir);
  }

 private:
  std::string path_ = std::string(kDatabaseDir) + "/halvora-test-fixture.hdb";
  bool createdDir_ = false;
};

// The scanner's own answer to --version, e.g. "ClamAV 1.4.6" -> "1.4.6".
std::string installedVersion() {
  auto run = testing::runCaptured({"clamscan", "--version"});
  std::string out = run.out.substr(0, run.out.find_first_of("/\n"));
  return out.substr(out.find(' ') + 1);
}

TEST(RealClamscan, StatusReportsTheInstalledVersion) {
  if (!lookPath("clamscan")) GTEST_SKIP() << "clamscan is not installed";
  testing::FakePrograms fakes;
  fakes.addRecording("clamd", "");
  fakes.addRecording("freshclam", "");
  fakes.addRecording("systemctl", "inactive\n", 3);
  testing::shareWithAgent(fakes.dir());
  testing::TempDir work;
  work.write("halvora_agent.yaml", testing::agentTestConfig());

  const std::string version = installedVersion();
  ASSERT_FALSE(version.empty());
  auto status = testing::runAgent({"run", "clamav", "status"}, work.path());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("installed: true\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("version: " + version + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("serviceactive: false\n"), std::string::npos) << status.out;
}

class RealClamscanTest : public ClamAVTest {};

// One test for both scans: they share the signature file, which parallel
// tests would otherwise add and remove under each other.
TEST_F(RealClamscanTest, AgentAndBareMetalLineReportTheDetection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to place a signature in " << kDatabaseDir;
  if (!lookPath("clamscan")) GTEST_SKIP() << "clamscan is not installed";

  // The default exclusions leave out /tmp, so the fixture lives elsewhere.
  testing::ScopedEnv tmp("TMPDIR", "/var/tmp");
  testing::TempDir work;
  const std::string fixture = "halvora test fixture: harmless text\n";
  work.write("infected/sample.txt", fixture);
  work.write("clean/other.txt", "nothing to see\n");
  work.write("halvora_agent.yaml", testing::agentTestConfig());
  testing::shareWithAgent(work.path());
  TestSignature signature(md5Hex(fixture) + ":" + std::to_string(fixture.size()) + ":Halvora.Test.Fixture\n");

  auto infected =
      testing::runAgent({"run", "clamav", "scan", "-p", "paths: [" + work.file("infected") + "]"}, work.path());
  EXPECT_EQ(infected.status, 0) << infected.err;
  EXPECT_NE(infected.out.find("completed_with_infections"), std::string::npos) << infected.out;
  EXPECT_NE(infected.out.find(work.file("infected/sample.txt")), std::string::npos) << infected.out;
  EXPECT_NE(infected.out.find("Halvora.Test.Fixture.UNOFFICIAL"), std::string::npos) << infected.out;

  auto clean = testing::runAgent({"run", "clamav", "scan", "-p", "paths: [" + work.file("clean") + "]"}, work.path());
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.out.find("status: completed\n"), std::string::npos) << clean.out;

  // This machine is a container, so the agent ran the scanner directly. The
  // host's line (bash, the scanner under cpulimit) runs for real once the
  // container check says otherwise.
  if (!lookPath("cpulimit")) GTEST_SKIP() << "cpulimit is not installed";
  ::unlink(options_.container.dockerEnvFile.c_str());
  host_.write("cgroup", "0::/\n");
  context_.programs = &systemPrograms();
  testing::FakePrograms fakes;
  fakes.addRecording("pgrep", "", 1);  // other tests may be scanning right now
  auto outcome = module().scans().performScan({work.file("infected")}, "on-demand");
  ASSERT_FALSE(outcome.error.has_value()) << outcome.error->message();
  EXPECT_EQ(outcome.result.Status, "completed_with_infections");
  EXPECT_EQ(outcome.result.InfectedFiles, 1);
  ASSERT_EQ(threatCount(outcome.result), 1u);
  EXPECT_EQ((*outcome.result.ThreatsList)[0].FilePath, work.file("infected/sample.txt"));
  EXPECT_EQ((*outcome.result.ThreatsList)[0].ThreatName, "Halvora.Test.Fixture.UNOFFICIAL");
}

}  // namespace
}  // namespace halvora::clamav
