#include "apt/listings.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/lines.h"

namespace halvora::apt {
namespace {

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

constexpr size_t kMaxLineBytes = kMaxLineLength;

using Strings = std::vector<std::string>;

TEST(LineRule, TerminatorsAndCarriageReturns) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n", {"a\rb"}},
      {"tail\r", {"tail"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << ::testing::PrintToString(c.text);
}

TEST(LineRule, LineOf64KiBEndsTheReading) {
  std::string fits(kMaxLineBytes - 1, 'x');
  std::string tooLong(kMaxLineBytes, 'y');
  EXPECT_EQ(splitLines("a\n" + fits + "\nb").size(), 3u);
  EXPECT_EQ(splitLines("a\n" + fits).size(), 2u);

  EXPECT_EQ(splitLines("a\nb\n" + tooLong + "\nc\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(splitLines("a\n" + tooLong), (std::vector<std::string_view>{"a"}));
  // The "\r" counts towards the limit: it is part of the line as read.
  EXPECT_EQ(splitLines("a\n" + fits + "\r\nb"), (std::vector<std::string_view>{"a"}));
}

TEST(DpkgQueryOutput, RowsColumnsAndSizes) {
  const std::string out =
      "adduser\tall\tinstalled\t3.134\t849\tadd and remove users and groups\n"
      "libc6\tamd64\tinstalled\t2.36-9+deb12u7\t12987\tGNU C Library: Shared libraries\r\n"
      "old-conf\tamd64\tconfig-files\t1.0-1\t\tleft-over configuration\n"
      "short\tamd64\tinstalled\t1.0\t12\n"
      "\n"
      "weird-size\tamd64\tinstalled\t2.0\t12kB\tsize with a unit\textra\tcolumns\n"
      "plus\tall\tinstalled\t1\t+7\tsigned size\n";
  std::vector<Package> got = parseDpkgQueryOutput(out);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], (Package{.Name = "adduser", .Installed = true, .Architecture = "all", .Version = "3.134",
                             .ShortDescription = "add and remove users and groups", .InstalledSizeKB = 849}));
  EXPECT_EQ(got[1].ShortDescription, "GNU C Library: Shared libraries");
  EXPECT_EQ(got[1].InstalledSizeKB, 12987);
  EXPECT_EQ(got[2].Name, "old-conf");
  EXPECT_TRUE(got[2].Installed) << "the dpkg status is not interpreted";
  EXPECT_EQ(got[2].InstalledSizeKB, 0) << "empty size column";
  EXPECT_EQ(got[3].Name, "weird-size");
  EXPECT_EQ(got[3].InstalledSizeKB, 0);
  EXPECT_EQ(got[3].ShortDescription, "size with a unit");
  EXPECT_EQ(got[4].InstalledSizeKB, 7);
}

TEST(DpkgQueryOutput, OverlongLineEndsTheListing) {
  const std::string row = "adduser\tall\tinstalled\t3.134\t849\tadd users\n";
  const std::string longRow = "huge\tall\tinstalled\t1\t1\t" + std::string(kMaxLineBytes, 'd') + "\n";
  auto got = parseDpkgQueryOutput(row + longRow + row);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "adduser");
}

TEST(UpgradableList, SkipsHeaderAndKeepsFields) {
  const std::string out =
      "Listing...\n"
      "base-files/stable 12.4+deb12u6 amd64 [upgradable from: 12.4+deb12u5]\n"
      "tzdata/stable-updates,stable-security 2024b-0+deb12u1 all [upgradable from: 2024a-0+deb12u1]\n"
      "noslash 1.0 amd64\n"
      "\n";
  std::vector<Package> got = parseUpgradableList(out);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Package{.Name = "base-files", .Installed = true, .Architecture = "amd64",
                             .Version = "12.4+deb12u6"}));
  EXPECT_EQ(got[1].Name, "tzdata");
  EXPECT_EQ(got[1].Version, "2024b-0+deb12u1") << "the version an upgrade installs";
  EXPECT_EQ(got[1].NewVersion, "");
  EXPECT_TRUE(got[1].Branch.empty());
  EXPECT_EQ(got[2].Name, "noslash");
  EXPECT_EQ(got[2].Architecture, "amd64");
}

TEST(InstalledList, TagsArchivesAndVersions) {
  const std::string out =
      "Listing...\n"
      "adduser/stable,now 3.134 all [installed]\n"
      "libssl3/stable,stable-security,now 3.0.11-1~deb12u2 amd64 [installed,automatic]\n"
      "base-files/stable,now 12.4+deb12u5 amd64 [installed,upgradable to: 12.4+deb12u6]\n"
      "tzdata/stable-updates 2024b-0+deb12u1 all [installed,upgradable from: 2024a-0+deb12u1]\n"
      "zlib1g/now 1:1.2.13.dfsg-1 amd64\n"
      "local-pkg/now 0.9 amd64 [installed,local]\n"
      "odd/a/b 1.0 amd64 [installed]\n"
      "spaced/now 1.0 amd64 [installed, automatic]\n"
      "Listing... Done\n";
  std::vector<Package> got = parseInstalledList(out);
  ASSERT_EQ(got.size(), 8u);

  EXPECT_EQ(got[0], (Package{.Name = "adduser", .Installed = true, .Architecture = "all", .Version = "3.134",
                             .Branch = {"stable", "now"}}));
  EXPECT_EQ(got[1], (Package{.Name = "libssl3", .Installed = true, .Automatic = true, .Architecture = "amd64",
                             .Version = "3.0.11-1~deb12u2", .Branch = {"stable", "stable-security", "now"}}));
  EXPECT_EQ(got[2].Version, "12.4+deb12u5");
  EXPECT_EQ(got[2].NewVersion, "12.4+deb12u6");
  EXPECT_EQ(got[3].Version, "2024a-0+deb12u1") << "upgradable from: the tag holds the installed version";
  EXPECT_EQ(got[3].NewVersion, "2024b-0+deb12u1");
  EXPECT_EQ(got[4], (Package{.Name = "zlib1g", .Architecture = "amd64", .Version = "1:1.2.13.dfsg-1",
                             .Branch = {"now"}}))
      << "no tag list: not installed";
  EXPECT_TRUE(got[5].Installed);
  EXPECT_FALSE(got[5].Automatic) << "unknown tags are ignored";
  EXPECT_EQ(got[6].Name, "odd");
  EXPECT_TRUE(got[6].Branch.empty()) << "three pieces: no archives";
  EXPECT_TRUE(got[7].Installed);
  EXPECT_FALSE(got[7].Automatic) << "tags are not trimmed";
}

TEST(InstalledList, PatternIsCompiledOnceUnderConcurrentFirstUse) {
  RegexHolder holder;
  std::vector<const RE2*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &holder.listRegex(); });
  }
  for (auto& t : threads) t.join();
  std::set<const RE2*> distinct(seen.begin(), seen.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_TRUE((*distinct.begin())->ok());
  EXPECT_EQ((*distinct.begin())->NamedCapturingGroups().size(), 4u);
}

}  // namespace
}  // namespace halvora::apt
