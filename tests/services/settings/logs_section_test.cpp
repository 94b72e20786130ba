#include <gtest/gtest.h>

#include "services/settings/settings_service.h"
#include "support/test_support.h"

namespace halvora {
namespace {

// The watched files the server named live in the logs section while the
// agent runs; a save writes the list the file gave, so after a restart none
// of them is a local entry (which the server-file checks would skip).
TEST(SettingsLogsSection, SaveWritesTheConfiguredWatchedFilesOnly) {
  testing::TempDir dir;
  Config config;
  config.Logs.Enabled = true;
  config.Logs.WatchedFiles = {WatchedFile{"/var/log/server-named.log", {{"k", "v"}}, true},
                              WatchedFile{"/srv/app/local.log", {}, std::nullopt}};
  config.Logs.ConfiguredWatchedFiles = std::vector<WatchedFile>{WatchedFile{"/srv/app/local.log", {}, std::nullopt}};
  config.Logs.Loki = LokiConfig{"http://127.0.0.1/push", "agent", "secret-pw"};
  SettingsService settings(config, dir.file("halvora_agent.yaml"));
  settings.SaveSettings();

  const std::string text = testing::readFileOrDie(dir.file("halvora_agent.yaml"));
  EXPECT_EQ(text.find("server-named"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-pw"), std::string::npos);
  Config reread;
  ASSERT_TRUE(decodeConfig(text, reread));
  ASSERT_EQ(reread.Logs.WatchedFiles.size(), 1u);
  EXPECT_EQ(reread.Logs.WatchedFiles[0].Path, "/srv/app/local.log");
  EXPECT_EQ(settings.config().Logs.WatchedFiles.size(), 2u) << "the live list is unchanged";

  // Without a module (no configured list kept), the section is written as it is.
  config.Logs.ConfiguredWatchedFiles.reset();
  SettingsService plain(config, dir.file("plain.yaml"));
  plain.SaveSettings();
  EXPECT_NE(testing::readFileOrDie(dir.file("plain.yaml")).find("server-named"), std::string::npos);
}

}  // namespace
}  // namespace halvora
