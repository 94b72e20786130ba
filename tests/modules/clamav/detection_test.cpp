/*
 * Checks how the module finds out what ClamAV a host has: the programs on the search path or in
 * the fallback locations, the version, the state of the service, and the age and size of the
 * signature database. Tests arrange program answers and files through the fixture, then question
 * the module's detection() and services() parts. validateInstallation joins these facts into one
 * status, and a part that cannot be found out must leave the rest filled in. The signature count
 * has two sources, the scanner's own report and, failing that, the headers of the database files.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include "clamav_fixture.h"

namespace halvora::clamav {
namespace {

// Sets access and modification time alike, in whole seconds. A failed assertion here leaves this
// helper, not the calling test.
void setModified(const std::string& path, int64_t unixSeconds) {
  struct timeval tv[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Colon-separated header with the signature count as its fourth field. The time is written 09-30
// because a colon there would shift the fields after it.
std::string header(const std::string& count) {
  std::string h = "ClamAV-VDB:16 Dec 2024 09-30 +0000:27500:" + count + ":90:md5:dsig:builder:1734341400";
  // Blanks fill the header up to 512 bytes, and the body starts right behind it.
  h.resize(512, ' ');
  return h + "binary body";
}

using ClamAVDetectionTest = ClamAVTest;

TEST_F(ClamAVDetectionTest, HostWithoutClamAVReportsZeroStatusAndNamesOnlyClamscan) {
  auto m = module();
  // The module can run even without ClamAV, since its install command may provide it.
  EXPECT_TRUE(m.CanRun());
  InstallationStatus s = m.detection().validateInstallation();
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Version, "");
  EXPECT_FALSE(s.ServiceActive);
  EXPECT_FALSE(s.ServiceEnabled);
  EXPECT_TRUE(s.DatabaseLastUpdated.isZero());
  EXPECT_EQ(s.SignatureCount, 0);
  // The search ends at the first missing program, so clamd and freshclam are never named. The
  // first two lines come from CanRun and the third from validateInstallation.
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "ClamAV binary clamscan not found on PATH or in standard locations",
                               "ClamAV binaries not found; install command will attempt provisioning",
                               "ClamAV binary clamscan not found on PATH or in standard locations",
                           }))
      << "CanRun's check, then the status's";
  EXPECT_TRUE(programs_.calls().empty()) << "nothing is run without the programs";
}

TEST_F(ClamAVDetectionTest, CanRunLogsTheProvisioningLine) {
  auto m = module();
  ASSERT_TRUE(m.CanRun());
  EXPECT_TRUE(logged("ClamAV binaries not found; install command will attempt provisioning"));
}

TEST_F(ClamAVDetectionTest, FallbackLocationsFindProgramsOffThePath) {
  // clamd is left out on purpose, so the result of haveBinaries depends on the fallback locations
  // alone.
  programs_.answer("clamscan", "");
  programs_.answer("freshclam", "");
  auto m = module();
  EXPECT_FALSE(m.detection().haveBinaries());
  EXPECT_TRUE(logged("ClamAV binary clamd not found on PATH or in standard locations"));

  host_.write("root/usr/sbin/clamd", "", 0755);
  // The same module sees the new file, so the search is made again at each call.
  EXPECT_TRUE(m.detection().haveBinaries());
  testing::removeTree(host_.file("root/usr/sbin/clamd"));

  // The second location, but never a directory.
  ::mkdir(host_.file("root/usr/sbin/clamd").c_str(), 0755);
  EXPECT_FALSE(m.detection().haveBinaries());
  host_.write("root/usr/local/sbin/clamd", "", 0644);
  // The directory still sits at the first location and is passed over for the second. The file
  // there has mode 0644, so the execute bit is not required.
  EXPECT_TRUE(m.detection().haveBinaries());
}

TEST_F(ClamAVDetectionTest, InstalledHostReportsVersionServicesAndDatabase) {
  // The scanner's total must win: the headers written below would add up to just 120.
  installTools("ClamAV 1.0.7/27500/Mon Dec 16 09:30:00 2024\n", "Total signatures: 8700000\n");
  setServices("active", "enabled");
  setModified(host_.write("db/main.cvd", header("100")), 1'700'000'000);
  setModified(host_.write("db/daily.cld", header("20")), 1'700'000'500);
  // The newest file of all, yet its .bak ending keeps it out, so the status shows daily.cld's
  // 1'700'000'500 and not 1'800'000'000.
  setModified(host_.write("db/bytecode.cvd.bak", ""), 1'800'000'000);  // not a signature file

  InstallationStatus s = module().detection().validateInstallation();
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Version, "1.0.7");
  EXPECT_TRUE(s.ServiceActive);
  EXPECT_TRUE(s.ServiceEnabled);
  EXPECT_EQ(s.DatabaseLastUpdated, TimePoint::fromUnix(1'700'000'500));
  EXPECT_EQ(s.DatabaseVersion, "");
  EXPECT_EQ(s.SignatureCount, 8700000);
  // One query of each kind, in this order.
  EXPECT_EQ(calls("systemctl"), (Calls{{"is-active", "clamav-daemon"}, {"is-enabled", "clamav-daemon"}}));
  // Each clamscan call carries a limit, so a hanging scanner cannot hold up the status.
  for (const auto& c : programs_.calls("clamscan")) {
    ASSERT_TRUE(c.timeout.has_value());
    EXPECT_EQ(*c.timeout, std::chrono::seconds(10));
  }
}

TEST_F(ClamAVDetectionTest, VersionFailureStillFillsServicesAndDatabase) {
  installTools();
  // Replaces the handler from installTools, so --database-info fails along with --version and the
  // count of 42 has to come from the file header.
  programs_.on("clamscan", [](const Command& c) { return testing::exitedWith(c, 2, "", "broken\n"); });
  setServices("inactive", "enabled");
  host_.write("db/main.cvd", header("42"));

  InstallationStatus s = module().detection().validateInstallation();
  // The programs are on the search path, but without a version the host does not count as
  // installed.
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Version, "");
  EXPECT_FALSE(s.ServiceActive);
  EXPECT_TRUE(s.ServiceEnabled);
  EXPECT_FALSE(s.DatabaseLastUpdated.isZero());
  EXPECT_EQ(s.SignatureCount, 42);
  EXPECT_TRUE(logged("Failed to get ClamAV version: failed to get ClamAV version: exit status 2"));
}

// Output without a recognisable version is handed on unchanged, line break included, and is not an
// error.
TEST_F(ClamAVDetectionTest, VersionWithoutThePatternIsTheWholeOutput) {
  installTools("clamscan (custom build)\n");
  auto v = module().detection().getClamAVVersion();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "clamscan (custom build)\n");
}

TEST_F(ClamAVDetectionTest, ServiceWordsMustMatchExactlyAfterTrimming) {
  installTools();
  struct Case {
    std::string active, enabled;
    int otherStatus;
    bool wantActive, wantEnabled;
  } cases[] = {
      {"active", "enabled", 0, true, true},
      {"activating", "enabled-runtime", 0, false, false},
      {"inactive", "disabled", 0, false, false},
  };
  for (const auto& c : cases) {
    setServices(c.active, c.enabled, c.otherStatus);
    auto m = module();
    EXPECT_EQ(m.services().isServiceActive("clamav-daemon"), c.wantActive) << c.active;
    EXPECT_EQ(m.services().isServiceEnabled("clamav-daemon"), c.wantEnabled) << c.enabled;
  }
  // "active" printed by a failing run does not count.
  programs_.answer("systemctl", "active\n", 3);
  // The word alone is not enough; the exit status has to be 0 as well.
  EXPECT_FALSE(module().services().isServiceActive("clamav-daemon"));
}

TEST_F(ClamAVDetectionTest, DatabaseFacts) {
  installTools();
  auto m = module();
  // The .keep file from the fixture is there but is no signature file, and a database without any
  // gives no info rather than zeros.
  EXPECT_FALSE(m.detection().getDatabaseInfo().has_value()) << "no signature files";
  host_.write("db/notes.txt", "");
  EXPECT_FALSE(m.detection().getDatabaseInfo().has_value());

  ClamAVConfig missing = m.config();
  missing.DatabasePath = host_.file("nowhere");
  // options_ points at section_, so the module built on the next line reads the changed path; m is
  // not used again.
  section_ = missing;
  EXPECT_FALSE(module().detection().getDatabaseInfo().has_value()) << "unreadable directory";
}

// Scanners without --database-info: the headers of the database files give
// the count; a damaged header counts nothing and never fails the status.
TEST_F(ClamAVDetectionTest, SignatureCountFallsBackToTheFileHeaders) {
  installTools();  // --database-info fails with "unrecognized option"
  host_.write("db/main.cvd", header("6647427"));
  host_.write("db/daily.cld", header("2070000"));
  // Has the right ending but no readable header, so it adds 0 and the sum stays 6647427 + 2070000
  // = 8717427.
  host_.write("db/bytecode.cvd", "garbage that is no header");
  host_.write("db/empty.cvd", "");
  ::mkdir(host_.file("db/dir.cld").c_str(), 0755);
  ::mkfifo(host_.file("db/pipe.cvd").c_str(), 0644);  // must not block the status

  auto info = module().detection().getDatabaseInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->SignatureCount, 6647427 + 2070000);

  // Output without a matching line also falls back.
  installTools("ClamAV 1.0.7\n", "Database: main.cvd\n");
  // Here the scanner exits with 0 but prints no total, so success alone does not stop the
  // fallback.
  info = module().detection().getDatabaseInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->SignatureCount, 6647427 + 2070000);
}

// The command must return the same record as validateInstallation. The fixture's clock and files
// do not change between the two calls, so whole values can be compared.
TEST_F(ClamAVDetectionTest, StatusCommandIsTheInstallationStatus) {
  installTools();
  setServices("active", "disabled");
  auto m = module();
  auto commands = m.GetCommands();
  ASSERT_TRUE(commands.has_value());
  auto r = commands->at("status")({});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, toValue(module().detection().validateInstallation()));
  ASSERT_TRUE(r->isRecord());
  EXPECT_EQ(*r->asRecord().field("Version"), Value("1.0.7"));
  EXPECT_EQ(*r->asRecord().field("ServiceActive"), Value(true));
  EXPECT_EQ(*r->asRecord().field("ServiceEnabled"), Value(false));
}

}  // namespace
}  // namespace halvora::clamav
