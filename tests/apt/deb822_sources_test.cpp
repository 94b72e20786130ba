#include "apt/deb822_sources.h"

#include <gtest/gtest.h>

#include "apt/sources.h"
#include "support/test_support.h"

namespace halvora::apt {
namespace {

using halvora::testing::TempDir;

std::string fixture(const std::string& name) {
  return std::string(HALVORA_TEST_SOURCE_DIR) + "/apt/fixtures/deb822/" + name;
}

Repository repo(bool enabled, bool src, std::string uri, std::string suite, std::string components) {
  return {.Enabled = enabled, .SourceRepo = src, .URI = std::move(uri), .Distribution = std::move(suite),
          .Components = std::move(components)};
}

TEST(Deb822File, RecordsPerTypeUriAndSuite) {
  struct Case {
    std::string file;
    std::vector<Repository> want;
  } cases[] = {
      {"debian.sources",
       {repo(true, false, "http://deb.debian.org/debian", "bookworm", "main"),
        repo(true, false, "http://deb.debian.org/debian", "bookworm-updates", "main"),
        repo(true, false, "http://deb.debian.org/debian-security", "bookworm-security", "main")}},
      {"both_types.sources",
       {repo(true, false, "https://a.example.org/debian", "trixie", "main contrib non-free-firmware"),
        repo(true, false, "https://b.example.org/debian", "trixie", "main contrib non-free-firmware"),
        repo(true, true, "https://a.example.org/debian", "trixie", "main contrib non-free-firmware"),
        repo(true, true, "https://b.example.org/debian", "trixie", "main contrib non-free-firmware")}},
      {"crlf.sources", {repo(true, false, "https://crlf.example.org/debian", "stable", "main")}},
      // "Enabled: no" anywhere in the stanza; a line of blanks separates stanzas.
      {"disabled.sources",
       {repo(false, false, "https://off.example.org/debian", "bookworm", "main"),
        repo(true, false, "https://on.example.org/debian", "bookworm", "stable")}},
      // A flat repository has no components; unknown types, lines that are no
      // field and stanzas without suites are skipped; a field-like line inside
      // an embedded key is part of the key.
      {"odd.sources",
       {repo(true, false, "https://flat.example.org/repo", "./", ""),
        repo(true, false, "https://mixed.example.org/repo", "stable", "main"),
        repo(true, false, "https://key.example.org/debian", "bookworm", "main")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = fixture(c.file);
    auto got = parseDeb822File(path);
    ASSERT_TRUE(got) << got.error().message();
    for (auto& r : c.want) r.ConfigFile = path;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Deb822File, Bounds) {
  // Two long lists multiply: refused before any record is made.
  std::string uris, suites;
  for (int i = 0; i < 101; ++i) {
    uris += " http://m" + std::to_string(i) + ".example.org/debian";
    suites += " s" + std::to_string(i);
  }
  auto big = parseDeb822Sources("Types: deb\nURIs:" + uris + "\nSuites:" + suites + "\n", "x.sources");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "more than 10000 repositories");

  auto exact = parseDeb822Sources("Types: deb\nURIs:" + uris.substr(0, uris.rfind(' ')) + "\nSuites:" +
                                      suites.substr(0, suites.rfind(' ')) + "\n",
                                  "x.sources");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10000u);

  TempDir dir;
  std::string f = dir.write("big.sources", std::string(kMaxSourcesFileBytes + 1, '#'));
  auto tooLarge = parseDeb822File(f);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().message(),
            "Reading " + f + ": read " + f + ": file larger than " + std::to_string(kMaxSourcesFileBytes) + " bytes");
}

TEST(SourceFolder, Deb822OnlyHost) {
  TempDir etc;
  etc.write("sources.list.d/b.sources", "Types: deb\nURIs: http://b.example.org/debian\nSuites: bookworm\n");
  etc.write("sources.list.d/a.sources", "Types: deb\nURIs: http://a.example.org/debian\nSuites: bookworm\n");
  etc.write("sources.list.d/z.list", "deb http://z.example.org/debian bookworm main\n");
  etc.write("sources.list.d/c.sources.disabled", "Types: deb\nURIs: http://c.example.org/debian\nSuites: x\n");
  EXPECT_TRUE(isDeb822Only(etc.path()));

  auto got = ParseAPTConfigFolder(etc.path());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> files;
  for (const auto& r : *got) files.push_back(r.ConfigFile);
  EXPECT_EQ(files, (std::vector<std::string>{etc.file("sources.list.d/z.list"), etc.file("sources.list.d/a.sources"),
                                             etc.file("sources.list.d/b.sources")}))
      << "the .list files first, then the .sources files, each in name order";

  // A broken .sources file fails the listing like a broken .list file.
  etc.write("sources.list.d/c.sources/inner", "");
  auto broken = ParseAPTConfigFolder(etc.path());
  ASSERT_FALSE(broken);
  std::string c = etc.file("sources.list.d/c.sources");
  EXPECT_EQ(broken.error().message(), "Parsing " + c + ": Reading " + c + ": read " + c + ": is a directory");
}

TEST(SourceFolder, SourcesListPresentOrNoSourcesFile) {
  {
    // Where sources.list exists the .sources files are not read.
    TempDir etc;
    etc.write("sources.list", "deb http://main.example.org/debian bookworm main\n");
    etc.write("sources.list.d/a.sources", "Types: deb\nURIs: http://a.example.org/debian\nSuites: bookworm\n");
    EXPECT_FALSE(isDeb822Only(etc.path()));
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].URI, "http://main.example.org/debian");
  }
  {
    // Without sources.list and without any .sources file the listing fails
    // as it always did.
    TempDir etc;
    etc.write("sources.list.d/a.list", "deb http://a.example.org/debian bookworm main\n");
    EXPECT_FALSE(isDeb822Only(etc.path()));
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_FALSE(got);
    std::string f = etc.file("sources.list");
    EXPECT_EQ(got.error().message(), "Parsing " + f + ": Reading " + f + ": open " + f + ": no such file or directory");
  }
  {
    TempDir etc;
    EXPECT_FALSE(isDeb822Only(etc.path())) << "no sources.list.d at all";
  }
}

}  // namespace
}  // namespace halvora::apt
