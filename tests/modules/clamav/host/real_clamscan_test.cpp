// The built agent scans with the host's real clamscan. The scanner's default
// database directory gets a hash signature for a harmless fixture file for
// the length of the test (root only; the directory is left as it was found).
// Skips when clamscan is not installed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/process.h"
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

TEST(RealClamscan, AgentReportsTheDetectionAndACleanTree) {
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
}

}  // namespace
}  // namespace halvora::clamav
