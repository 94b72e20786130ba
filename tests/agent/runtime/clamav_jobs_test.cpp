// The scheduled ClamAV jobs and the installation check driving the real
// clamav module, its programs answered in memory.
#include <gtest/gtest.h>

#include "agent/runtime/jobs.h"
#include "core/environment.h"
#include "modules/clamav/clamav_module.h"
#include "modules/fake_metrics.h"
#include "services/registry/registry.h"
#include "support/captured_output.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::CapturedOutput;
using Calls = std::vector<std::vector<std::string>>;

// The fixture puts a ClamAVModule built from fakes into a registry. The module is handed pointers
// to programs_, metrics_ and a section of settings_, so these members stand above registry_:
// members are destroyed in reverse order, and the module must go before what it points to.
class ClamAVJobsTest : public ::testing::Test {
 protected:
  ClamAVJobsTest() : settings_(config(), "/nonexistent/halvora_agent.yaml") {
    // Exit status 1 is how pgrep says that no process matched.
    programs_.answer("pgrep", "", 1);
    ModuleContext context;
    context.programs = &programs_;
    context.hostname = []() -> Result<std::string> { return std::string("h"); };
    // Keeps only the type and status of a scan, so a test can compare one short string for each
    // recorded scan.
    metrics_.clamavScan = [this](const std::string&, const std::string&, const std::string& type,
                                 const std::string& status) { recorded_.push_back(type + " " + status); };
    context.metrics = &metrics_;
    clamav::ClamAVOptions options;
    options.section = &settings_.config().ClamAV;  // the module reads the settings' section, as in the agent
    // The marker file and the directories below lie in the temporary directory, so the result does
    // not hang on the machine that runs the tests.
    options.container.dockerEnvFile = dir_.write("dockerenv", "");
    options.clamavDirs = {dir_.file("lib"), dir_.file("run")};
    // Reports success without starting anything or calling the callback, so no process outlives a
    // test.
    options.startBackground = [](const Command&, std::function<void(const Error&)>) -> Status { return {}; };
    registry_.registerModules(std::make_unique<clamav::ClamAVModule>(context, options));
  }

  static Config config() {
    Config c;
    c.ClamAV.Enabled = true;
    c.ClamAV.ScanPaths = {"/srv", "/home"};
    return c;
  }

  testing::TempDir dir_;
  testing::FakeProgramRunner programs_;
  testing::FakeMetrics metrics_;
  SettingsService settings_;
  Registry registry_;
  std::vector<std::string> recorded_;
};

TEST_F(ClamAVJobsTest, ScheduledScanCoversTheConfiguredPaths) {
  // clamscan exits with 1 when it found something. The job must record a finished scan with
  // infections here, not a failure.
  programs_.answer("clamscan", "/srv/x: Eicar-Test-Signature FOUND\n", 1);
  CapturedOutput out;
  scanClamAV(registry_, settings_);
  auto scans = programs_.argsOf("clamscan");
  ASSERT_EQ(scans.size(), 1u);
  // Only the last two arguments are compared, which leaves the options before the paths free to
  // change.
  EXPECT_EQ(std::vector<std::string>(scans[0].end() - 2, scans[0].end()), (std::vector<std::string>{"/srv", "/home"}));
  EXPECT_EQ(recorded_, (std::vector<std::string>{"on-demand completed_with_infections"}));
  EXPECT_NE(out.log().find("Triggering scheduled ClamAV scan\n"), std::string::npos);

  // Without configured paths the whole file system is scanned; a failure is logged.
  settings_.config().ClamAV.ScanPaths.clear();
  // Status 2 is clamscan's error status. The module sees the emptied path list without being
  // rebuilt, because it was given a pointer to the settings' section.
  programs_.answer("clamscan", "", 2, "ERROR: Can't open /\n");
  scanClamAV(registry_, settings_);
  EXPECT_EQ(programs_.argsOf("clamscan").back().back(), "/");
  EXPECT_NE(out.log().find("Scheduled ClamAV scan failed: exit status 2\n"), std::string::npos) << out.log();
}

TEST_F(ClamAVJobsTest, ScheduledDatabaseUpdateRunsFreshclam) {
  programs_.answer("freshclam", "ERROR: mirror down\n", 1);
  CapturedOutput out;
  updateClamAVDatabase(registry_);
  // Comparing the whole list of calls also proves that freshclam ran just once.
  EXPECT_EQ(programs_.argsOf("freshclam"), (Calls{{"--verbose", "--stdout"}}));
  EXPECT_NE(out.log().find("Scheduled ClamAV database update failed: exit status 1\n"), std::string::npos);
}

TEST_F(ClamAVJobsTest, InstallationCheckInstallsWhenTheScannerIsMissing) {
  const MapEnvironment unset({});  // AUTO_INSTALL_CLAMAV not set
  // clamscan gets its answer only during the install call, so the first check finds no scanner and
  // the check after the install finds one.
  programs_.on("apt-get", [this](const Command& c) {
    if (c.args[0] == "install") programs_.answer("clamscan", "");  // the package brings the scanner
    return testing::exitedWith(c, 0, "Reading package lists...\nSetting up clamav\n");
  });
  programs_.answer("id", "");
  programs_.answer("chown", "");
  CapturedOutput out;
  checkAndInstallClamAV(registry_, programs_, unset);
  EXPECT_EQ(programs_.argsOf("apt-get"),
            (Calls{{"update"}, {"install", "-y", "clamav", "clamav-daemon", "clamav-freshclam", "cpulimit"}}));
  EXPECT_NE(out.log().find("ClamAV auto-install completed successfully\n"), std::string::npos) << out.log();
  EXPECT_NE(out.log().find("ClamAV installation verified - clamscan binary is now available\n"), std::string::npos);
  // The tools' output inside the result stays on the result's one log line.
  const std::string log = out.log();
  const size_t result = log.find("Install result: ");
  ASSERT_NE(result, std::string::npos) << log;
  // Cuts from the marker to the next real line break. If the tools' own line break were logged
  // raw, the cut would end after "lists..." and the search below would fail.
  const std::string line = log.substr(result, log.find('\n', result) - result);
  EXPECT_NE(line.find("Reading package lists...\\nSetting up clamav"), std::string::npos) << line;
}

TEST_F(ClamAVJobsTest, InstallationCheckReportsAnUnsupportedHost) {
  const MapEnvironment unset({});  // AUTO_INSTALL_CLAMAV not set
  CapturedOutput out;
  // The runner has an answer for pgrep alone, so no package manager is found and the job ends with
  // a logged warning.
  checkAndInstallClamAV(registry_, programs_, unset);
  EXPECT_NE(out.log().find("WARNING: ClamAV auto-install failed: unsupported package manager\n"), std::string::npos)
      << out.log();
}

}  // namespace
}  // namespace halvora
