// The module data from this machine's own dpkg and apt. Only the index
// refresh is faked, so nothing leaves the machine and nothing changes.
#include <gtest/gtest.h>

#include "apt/sources.h"
#include "core/fs.h"
#include "modules/apt/apt_module.h"
#include "support/test_support.h"

namespace halvora::apt {
namespace {

// Skips only when the host has neither a sources.list nor a deb822-only set-up, as the test needs
// real sources to read.
TEST(AptModuleOnThisHost, ReportsInstalledPackagesAndSources) {
  if (!pathExists("/etc/apt/sources.list") && !apt::isDeb822Only("/etc/apt")) {
    GTEST_SKIP() << "no APT sources on this host";
  }
  testing::FakePrograms fakes;
  // Only apt-get is replaced; its empty output stands for an index refresh with nothing to say.
  fakes.addRecording("apt-get", "");

  AptModule m(ModuleContext{}, AptOptions{});
  ASSERT_TRUE(m.CanRun());
  ValueMap data = m.CollectModuleData();
  // The size is checked before the at() calls below, which need both "packages" and "repos" to be
  // present.
  ASSERT_EQ(data.size(), 2u);
  const ValueList& packages = data.at("packages").asList();
  ASSERT_FALSE(packages.empty()) << "a Debian host has installed packages";
  bool sawDpkg = false;
  for (const Value& p : packages) {
    const Record& r = p.asRecord();
    EXPECT_FALSE(r.field("Name")->asString().empty());
    EXPECT_FALSE(r.field("Version")->asString().empty());
    if (r.field("Name")->asString() == "dpkg") sawDpkg = true;
  }
  EXPECT_TRUE(sawDpkg);
  for (const Value& repo : data.at("repos").asList()) {
    const std::string& config = repo.asRecord().field("Config")->asString();
    // Config is given relative to /etc/apt, so an absolute path fails here.
    EXPECT_TRUE(config == "sources.list" || config.starts_with("sources.list.d/")) << config;
  }
  // Exactly one refresh per collection, and no other use of apt-get.
  EXPECT_EQ(fakes.calls("apt-get"), (std::vector<std::vector<std::string>>{{"update", "-q"}}));
}

}  // namespace
}  // namespace halvora::apt
