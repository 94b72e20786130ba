// The module sections' defaults have one source: the settings loader starts
// from the sections' own defaults (dto/config), and the modules read what it
// loaded.
#include <gtest/gtest.h>

#include "services/settings/settings_service.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora {
namespace {

// With no file in the directory, the sections must equal what their default functions return. The
// two literal checks at the end guard against both sides being wrong in the same way.
TEST(SectionDefaults, AFileWithoutTheSectionsGivesTheirDefaults) {
  testing::TempDir dir;
  std::unique_ptr<SettingsService> settings;
  {
    // Keeps the loader's messages about the missing file out of the test output. The pointer is
    // declared outside this block so that it outlives the capture.
    testing::CapturedOutput quiet;
    settings = SettingsService::LoadFrom(dir.path());
  }
  EXPECT_EQ(toValue(settings->config().ClamAV), toValue(defaultClamAVConfig()));
  EXPECT_EQ(toValue(settings->config().FileWatch), toValue(defaultFileWatchConfig()));
  EXPECT_EQ(settings->config().ClamAV.DatabaseUpdateSchedule, "@daily");
  EXPECT_EQ(settings->config().FileWatch.StateFile, kDefaultFileWatchStateFile);
}

TEST(SectionDefaults, TheFileOverridesOnlyWhatItNames) {
  testing::TempDir dir;
  dir.write("halvora_agent.yaml", "clamav:\n  scan_timeout: 60\nfilewatch:\n  paths: [/srv]\n");
  std::unique_ptr<SettingsService> settings;
  {
    testing::CapturedOutput quiet;
    settings = SettingsService::LoadFrom(dir.path());
  }
  // The expected sections are the defaults with one field changed, so a key the file does not name
  // must keep its default.
  ClamAVConfig clamav = defaultClamAVConfig();
  clamav.ScanTimeout = 60;
  FileWatchConfig filewatch = defaultFileWatchConfig();
  filewatch.Paths = {"/srv"};
  EXPECT_EQ(toValue(settings->config().ClamAV), toValue(clamav));
  EXPECT_EQ(toValue(settings->config().FileWatch), toValue(filewatch));
}

}  // namespace
}  // namespace halvora
