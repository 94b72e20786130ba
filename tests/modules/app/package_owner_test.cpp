// Which installed package lists a file, from a package database fixture.
#include "modules/app/package_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace halvora::app {
namespace {

using testing::TempDir;

constexpr const char* kPath = "/usr/sbin/halvora_agent";

TEST(PackageOwner, OnlyAWholeLineEqualToThePathCounts) {
  struct Case {
    std::string name;
    std::string list;  // the content of info/pkg.list
    bool owned;
  } cases[] = {
      {"listed among directories", "/.\n/usr\n/usr/sbin\n/usr/sbin/halvora_agent\n/usr/share\n", true},
      {"last line without newline", "/usr\n/usr/sbin/halvora_agent", true},
      {"only line", "/usr/sbin/halvora_agent\n", true},
      {"merged /usr: listed under /sbin", "/sbin\n/sbin/halvora_agent\n", true},
      {"a longer name", "/usr/sbin/halvora_agent2\n", false},
      {"a file below it", "/usr/sbin/halvora_agent/x\n", false},
      {"a shorter name", "/usr/sbin/halvora_agen\n", false},
      {"trailing blank", "/usr/sbin/halvora_agent \n", false},
      {"carriage return", "/usr/sbin/halvora_agent\r\n", false},
      {"inside a line", "x/usr/sbin/halvora_agent\n", false},
      {"only the directory", "/usr/sbin\n", false},
      {"empty list", "", false},
      {"after an overlong line", std::string(70000, 'x') + "\n/usr/sbin/halvora_agent\n", true},
      {"an overlong line ending in the path", std::string(70000, 'x') + "/usr/sbin/halvora_agent\n", false},
  };
  for (const auto& c : cases) {
    TempDir db;
    db.write("info/pkg.list", c.list);
    auto owner = packageOwning(db.path(), kPath);
    ASSERT_TRUE(owner) << c.name << ": " << owner.error().message();
    EXPECT_EQ(owner->has_value(), c.owned) << c.name;
    if (c.owned) {
      EXPECT_EQ(**owner, "pkg") << c.name;
    }
  }
}

TEST(PackageOwner, NamesThePackageFromItsListAndIgnoresOtherFiles) {
  TempDir db;
  db.write("info/base-files.list", "/etc\n/etc/issue\n");
  // Other files of the database name the path but are not file lists.
  db.write("info/decoy.md5sums", "0123  usr/sbin/halvora_agent\n");
  db.write("info/decoy.conffiles", "/usr/sbin/halvora_agent\n");
  db.write("info/.list", "/usr/sbin/halvora_agent\n");
  db.write("info/halvora-agent:amd64.list", "/usr/sbin/halvora_agent\n");
  auto owner = packageOwning(db.path(), kPath);
  ASSERT_TRUE(owner) << owner.error().message();
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ(**owner, "halvora-agent:amd64");

  auto none = packageOwning(db.path(), "/opt/halvora_agent");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
}

TEST(PackageOwner, AHostWithoutThePackageDatabaseOwnsNothing) {
  TempDir db;
  auto owner = packageOwning(db.file("missing"), kPath);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_FALSE(owner->has_value());
}

TEST(PackageOwner, LinksAndFifosNamedLikeListsAreNotRead) {
  TempDir db;
  TempDir outside;
  ASSERT_EQ(mkdir(db.file("info").c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.write("elsewhere", "/usr/sbin/halvora_agent\n").c_str(), db.file("info/link.list").c_str()),
            0);
  ASSERT_EQ(mkfifo(db.file("info/fifo.list").c_str(), 0600), 0);
  auto owner = packageOwning(db.path(), kPath);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_FALSE(owner->has_value());
}

TEST(PackageOwner, AMatchAcrossReadBoundariesInALongList) {
  // Lines of varied length so that some line straddles each 64 KiB read,
  // the path among them near the end.
  std::string list;
  for (int i = 0; list.size() < 3u * 65536; ++i) list += "/usr/share/doc/p" + std::string(static_cast<size_t>(i % 97), 'd') + "\n";
  list += "/usr/sbin/halvora_agent\n/usr/share/man\n";
  for (size_t shift : {0u, 1u, 7u, 23u}) {
    TempDir db;
    db.write("info/big.list", std::string(shift, '/') + "\n" + list);
    auto owner = packageOwning(db.path(), kPath);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_TRUE(owner->has_value()) << shift;
  }
}

TEST(PackageOwner, BoundsAreErrorsNotGuesses) {
  TempDir db;
  db.write("info/a.list", std::string(5000, 'x') + "\n/usr/sbin/halvora_agent\n");
  db.write("info/b.list", "/etc\n");
  auto tooBig = packageOwning(db.path(), kPath, PackageOwnerLimits{.maxListBytes = 4096, .maxLists = 10});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "read " + db.file("info/a.list") + ": file larger than 4096 bytes");
  auto tooMany = packageOwning(db.path(), kPath, PackageOwnerLimits{.maxListBytes = 1 << 20, .maxLists = 1});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "read " + db.file("info") + ": more than 1 package file lists");
}

}  // namespace
}  // namespace halvora::app
