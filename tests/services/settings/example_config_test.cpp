// The example configuration the package ships says "keys left out keep the
// defaults shown here": it must hold exactly the defaults.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "services/settings/settings_service.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora {
namespace {

std::unique_ptr<SettingsService> loadQuietly(const std::string& dir) {
  testing::CapturedOutput quiet;
  return SettingsService::LoadFrom(dir);
}

TEST(ExampleConfiguration, HoldsExactlyTheDefaults) {
  auto example = readFile(std::string(HALVORA_TEST_SOURCE_DIR) + "/../debian/halvora_agent.yaml", 1 << 20);
  ASSERT_TRUE(example) << example.error().message();
  testing::TempDir withExample, empty;
  withExample.write("halvora_agent.yaml", *example);
  auto fromExample = loadQuietly(withExample.path());
  auto defaults = loadQuietly(empty.path());
  // The example names a placeholder server; everything else is the default.
  EXPECT_EQ(fromExample->config().Server.Address, "https://manager.halvora.invalid");
  fromExample->config().Server.Address = defaults->config().Server.Address;
  EXPECT_EQ(fromExample->encode(), defaults->encode());
  EXPECT_EQ(fromExample->config().Agent.Splay, "0s");
  EXPECT_TRUE(fromExample->config().ClamAV.Enabled) << "the example installs and schedules ClamAV";
}

}  // namespace
}  // namespace halvora
