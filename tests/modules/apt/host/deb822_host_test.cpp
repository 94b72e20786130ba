// The apt module on this machine's own /etc/apt when it keeps its sources
// only in deb822 form (Debian 12 images and newer installations). Reads the
// real files and dpkg database; the index refresh and the listing of
// installed packages are faked, so nothing leaves the machine and nothing
// changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "apt/sources.h"
#include "core/fs.h"
#include "modules/apt/apt_module.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora::apt {
namespace {

const char* kSourcesFile = "/etc/apt/sources.list.d/debian.sources";

// The addresses on the file's "URIs:" lines, read independently of the parser.
std::set<std::string> urisOf(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("URIs:")) continue;
    std::istringstream words(line.substr(5));
    for (std::string w; words >> w;) out.insert(w);
  }
  return out;
}

TEST(AptModuleOnDeb822Host, RunsAndReportsTheSourcesFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "host test: runs as root";
  if (!apt::isDeb822Only("/etc/apt") || !pathExists(kSourcesFile)) {
    GTEST_SKIP() << "this host is not deb822-only with " << kSourcesFile;
  }

  // CanRun with the real dpkg-query.
  ASSERT_TRUE(AptModule(ModuleContext{}, AptOptions{}).CanRun());

  testing::FakeProgramRunner programs;
  programs.answer("apt-get", "");
  programs.answer("apt", "Listing...\ndpkg/stable,now 1.21.22 amd64 [installed]\n");
  ModuleContext context;
  context.programs = &programs;
  ValueMap data = AptModule(context, AptOptions{}).CollectModuleData();
  ASSERT_EQ(data.size(), 2u) << "the listing did not fail";

  std::set<std::string> reported;
  for (const Value& repo : data.at("repos").asList()) {
    const Record& r = repo.asRecord();
    if (r.field("Config")->asString() == "sources.list.d/debian.sources") reported.insert(r.field("URL")->asString());
  }
  std::set<std::string> written = urisOf(kSourcesFile);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(reported, written);
}

}  // namespace
}  // namespace halvora::apt
