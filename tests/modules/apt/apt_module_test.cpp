#include <gtest/gtest.h>

#include "apt_fixture.h"
#include "core/json.h"
#include "support/captured_output.h"

namespace halvora::apt {
namespace {

const char* kInstalled =
    "Listing...\n"
    "adduser/stable,now 3.134 all [installed]\n"
    "libssl3/stable,stable-security,now 3.0.11-1~deb12u2 amd64 [installed,automatic]\n"
    "curl/stable,now 7.88.1-10 amd64 [installed,upgradable to: 7.88.1-10+deb12u5]\n";

TEST_F(AptModuleTest, CanRunNeedsSourcesListAndDpkg) {
  programs_.answer("dpkg-query", "adduser\tall\tinstalled\t3.134\t849\tadd users\n");
  {
    AptModule m = module();
    EXPECT_TRUE(m.CanRun());
    EXPECT_EQ(calls("dpkg-query").size(), 1u);
    EXPECT_EQ(calls("dpkg-query")[0].back(), "*");
  }
  {
    programs_.answer("dpkg-query", "", 2, "dpkg-query: error: cannot open database\n");
    AptModule m = module();
    testing::CapturedOutput out;
    EXPECT_FALSE(m.CanRun());
    EXPECT_EQ(out.console(),
              "Skipping APT module: running dpkg-query: exit status 2 - dpkg-query: error: cannot open database\n\n");
  }
  {
    testing::TempDir empty;
    options_.aptRoot = empty.path();
    AptModule m = module();
    testing::CapturedOutput out;
    EXPECT_FALSE(m.CanRun());
    EXPECT_EQ(out.console(),
              "Skipping APT module: stat " + empty.file("sources.list") + ": no such file or directory\n");
  }
}

TEST_F(AptModuleTest, ModuleDataListsPackagesAndRepositories) {
  setInstalled(kInstalled);
  etc_.write("sources.list",
             "deb http://deb.debian.org/debian bookworm main\n"
             "# deb-src http://deb.debian.org/debian bookworm main\n");
  etc_.write("sources.list.d/extra.list", "deb [arch=amd64] https://pkgs.example.org/debian bookworm stable\n");
  setAptGet({{"update:", "E: Could not get lock\n"}});

  ValueMap data = module().CollectModuleData();
  EXPECT_EQ(calls("apt-get"), (Calls{{"update", "-q"}})) << "the index is refreshed first";
  EXPECT_EQ(calls("apt"), (Calls{{"list", "--installed"}}));
  auto json = toJson(Value(data), 0);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"packages":[)"
            R"({"version":"3.134","name":"adduser","new":"","auto":false},)"
            R"({"version":"3.0.11-1~deb12u2","name":"libssl3","new":"","auto":true},)"
            R"({"version":"7.88.1-10","name":"curl","new":"7.88.1-10+deb12u5","auto":false}],)"
            R"("repos":[)"
            R"({"url":"http://deb.debian.org/debian","config":"sources.list"},)"
            R"({"url":"http://deb.debian.org/debian","config":"sources.list"},)"
            R"({"url":"https://pkgs.example.org/debian","config":"sources.list.d/extra.list"}]})");
}

TEST_F(AptModuleTest, ModuleDataIsEmptyWhenAListingFails) {
  setInstalled("", 100);
  {
    testing::CapturedOutput out;
    EXPECT_TRUE(module().CollectModuleData().empty());
    EXPECT_EQ(out.console(), "running apt list: exit status 100\n");
  }

  setInstalled(kInstalled);
  testing::removeTree(etc_.file("sources.list.d"));
  testing::CapturedOutput out;
  EXPECT_TRUE(module().CollectModuleData().empty());
  std::string d = etc_.file("sources.list.d");
  EXPECT_EQ(out.console(), "Reading " + d + " folder: open " + d + ": no such file or directory\n");
}

// A host with both forms (an upgraded Debian 12): the inventory holds the
// repositories of sources.list and of every part, .list and .sources alike.
TEST_F(AptModuleTest, HostWithBothFormsListsAllRepositories) {
  setInstalled(kInstalled);
  etc_.write("sources.list", "deb http://deb.debian.org/debian bookworm main\n");
  etc_.write("sources.list.d/debian.sources",
             "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie trixie-updates\nComponents: main\n");
  etc_.write("sources.list.d/docker.list", "deb [arch=amd64] https://download.docker.com/linux/debian trixie stable\n");
  etc_.write("sources.list.d/zabbix.sources", "Types: deb\nURIs: https://repo.example.org/zabbix\nSuites: trixie\n");
  auto json = toJson(Value(module().CollectModuleData()["repos"]), 0);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"([{"url":"http://deb.debian.org/debian","config":"sources.list"},)"
            R"({"url":"http://deb.debian.org/debian","config":"sources.list.d/debian.sources"},)"
            R"({"url":"http://deb.debian.org/debian","config":"sources.list.d/debian.sources"},)"
            R"({"url":"https://download.docker.com/linux/debian","config":"sources.list.d/docker.list"},)"
            R"({"url":"https://repo.example.org/zabbix","config":"sources.list.d/zabbix.sources"}])");
}

TEST_F(AptModuleTest, Deb822OnlyHostIsManaged) {
  testing::removeTree(etc_.file("sources.list"));
  etc_.write("sources.list.d/extra.list", "deb https://pkgs.example.org/debian bookworm stable\n");
  etc_.write("sources.list.d/debian.sources",
             "Types: deb deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\n\n"
             "Enabled: no\nTypes: deb\nURIs: http://off.example.org/debian\nSuites: bookworm\nComponents: main\n");
  setInstalled(kInstalled);
  AptModule m = module();
  {
    testing::CapturedOutput out;
    EXPECT_TRUE(m.CanRun());
    EXPECT_EQ(out.console(), "");
  }
  auto json = toJson(Value(m.CollectModuleData()["repos"]), 0);
  ASSERT_TRUE(json);
  // deb-src and disabled stanzas are reported like the one-line entries;
  // the parts come in name order, whatever their form.
  EXPECT_EQ(*json,
            R"([{"url":"http://deb.debian.org/debian","config":"sources.list.d/debian.sources"},)"
            R"({"url":"http://deb.debian.org/debian","config":"sources.list.d/debian.sources"},)"
            R"({"url":"http://off.example.org/debian","config":"sources.list.d/debian.sources"},)"
            R"({"url":"https://pkgs.example.org/debian","config":"sources.list.d/extra.list"}])");

  // Without a .sources file a missing sources.list still means no APT here.
  testing::removeTree(etc_.file("sources.list.d/debian.sources"));
  testing::CapturedOutput out;
  EXPECT_FALSE(module().CanRun());
  EXPECT_EQ(out.console(),
            "Skipping APT module: stat " + etc_.file("sources.list") + ": no such file or directory\n");
}

TEST_F(AptModuleTest, UpdateCommandUpgradesTheNamedPackages) {
  AptModule m = module();
  auto commands = m.GetCommands();
  ASSERT_TRUE(commands);
  ASSERT_TRUE(commands->contains("update"));
  const CommandFunc& update = commands->at("update");

  auto all = update({});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->asString(), "apt-get upgrade -y: done\n");

  auto named = update(ValueMap{{"wget", Value()}, {"curl", Value(true)}});
  ASSERT_TRUE(named);
  std::vector<std::string> args = calls("apt-get").back();
  std::sort(args.begin() + 2, args.end());
  EXPECT_EQ(args, (std::vector<std::string>{"upgrade", "-y", "curl", "wget"}));
  EXPECT_EQ(frontends("apt-get"), (std::vector<std::string>{"noninteractive", "noninteractive"}));

  auto empty = update(ValueMap{{"", Value(true)}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "apt.Upgrade: Invalid package with empty Name");
  EXPECT_EQ(calls("apt-get").size(), 2u);

  setAptGet({{"upgrade:*", "E: dpkg was interrupted\n"}});
  auto failed = update({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 100");
}

TEST_F(AptModuleTest, ListUpdateMapsNamesToNewVersions) {
  programs_.answer("apt",
                   "Listing...\n"
                   "curl/stable 7.88.1-10+deb12u5 amd64 [upgradable from: 7.88.1-10]\n"
                   "libc6/stable 2.36-9+deb12u7 amd64 [upgradable from: 2.36-9+deb12u4]\n"
                   "libc6/stable-security 2.36-9+deb12u8 amd64 [upgradable from: 2.36-9+deb12u4]\n");
  AptModule m = module();  // the commands refer to the module: it must outlive them
  auto listUpdate = m.GetCommands()->at("listUpdate");
  auto r = listUpdate({});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(toJson(*r).value_or(""), R"({"packages":{"curl":"7.88.1-10+deb12u5","libc6":"2.36-9+deb12u8"}})");
  EXPECT_EQ(calls("apt"), (Calls{{"list", "--upgradable"}}));

  programs_.answer("apt", "Listing...\n");
  EXPECT_EQ(toJson(*listUpdate({})).value_or(""), R"({"packages":{}})");

  programs_.answer("apt", "", 100);
  auto failed = listUpdate({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "running apt list: exit status 100");
}

TEST_F(AptModuleTest, CurrentStateIsTheInstalledVersions) {
  setInstalled(std::string(kInstalled) + "curl/now 7.88.1-11 amd64 [installed,local]\n");
  auto state = module().GetCurrentState();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(toJson(*state).value_or(""),
            R"({"packages":{"adduser":"3.134","curl":"7.88.1-11","libssl3":"3.0.11-1~deb12u2"},"allow-unlisted":true})");

  setInstalled("", 100);
  auto failed = module().GetCurrentState();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to get installed packages: running apt list: exit status 100");
}

TEST_F(AptModuleTest, ValidationMessages) {
  struct Case {
    Value desired;
    std::string error;  // empty: accepted
  } cases[] = {
      {Value("packages"), "configuration must be an object"},
      {Value(ValueList{}), "configuration must be an object"},
      {Value(ValueMap{}), ""},
      {Value(ValueMap{{"packages", Value("curl")}}), ""},
      {Value(ValueMap{{"packages", Value(ValueMap{{"curl", Value("-")},
                                                  {"g++", Value("latest")},
                                                  {"libc6", Value("2.36-9+deb12u7")},
                                                  {"0ad", Value("any text at all")}})}}),
       ""},
      {Value(ValueMap{{"packages", Value(ValueMap{{"Curl", Value("latest")}})}}), "invalid package name: Curl"},
      {Value(ValueMap{{"packages", Value(ValueMap{{"+curl", Value("latest")}})}}), "invalid package name: +curl"},
      {Value(ValueMap{{"packages", Value(ValueMap{{"-oFoo=bar", Value("latest")}})}}),
       "invalid package name: -oFoo=bar"},
      {Value(ValueMap{{"packages", Value(ValueMap{{"cu rl", Value("latest")}})}}), "invalid package name: cu rl"},
      {Value(ValueMap{{"packages", Value(ValueMap{{"", Value("latest")}})}}), "empty package name"},
      {Value(ValueMap{{"packages", Value(ValueMap{{"curl", Value("")}})}}), "invalid version for curl: "},
      {Value(ValueMap{{"packages", Value(ValueMap{{"curl", Value(7.0)}, {"Bad", Value(true)}})}}), ""},
      {Value(ValueMap{{"allow-unlisted", Value("no")}}), ""},
  };
  AptModule m = module();
  for (const auto& c : cases) {
    SCOPED_TRACE(toJson(c.desired).value_or("?"));
    Status s = m.ValidateDesiredState(c.desired);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace halvora::apt
