#include "apt/sources.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace halvora::apt {
namespace {

using halvora::testing::TempDir;

TEST(SourceLine, Matches) {
  struct Case {
    std::string line;
    Repository want;
  } cases[] = {
      {"deb http://deb.debian.org/debian bookworm main contrib non-free-firmware",
       {.Enabled = true, .URI = "http://deb.debian.org/debian", .Distribution = "bookworm",
        .Components = "main contrib non-free-firmware"}},
      {"deb-src http://deb.debian.org/debian bookworm main",
       {.Enabled = true, .SourceRepo = true, .URI = "http://deb.debian.org/debian", .Distribution = "bookworm",
        .Components = "main"}},
      // Disabled, with options and a comment after two blanks: the components
      // keep one of them.
      {"# deb [arch=amd64 signed-by=/usr/share/keyrings/example.gpg] https://download.example.org/linux/debian "
       "bookworm stable edge  # added by the installer",
       {.Options = "arch=amd64 signed-by=/usr/share/keyrings/example.gpg",
        .URI = "https://download.example.org/linux/debian", .Distribution = "bookworm",
        .Components = "stable edge ", .Comment = "added by the installer"}},
      {"deb http://security.debian.org/debian-security bookworm-security main # security",
       {.Enabled = true, .URI = "http://security.debian.org/debian-security",
        .Distribution = "bookworm-security", .Components = "main", .Comment = "security"}},
      {"deb http://mirror.example.net/debian bookworm main #",
       {.Enabled = true, .URI = "http://mirror.example.net/debian", .Distribution = "bookworm", .Components = "main"}},
      {"deb [trusted=yes] file:/srv/repo ./ main",
       {.Enabled = true, .Options = "trusted=yes", .URI = "file:/srv/repo", .Distribution = "./",
        .Components = "main"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseAPTConfigLine(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SourceLine, NotSourceLines) {
  const char* lines[] = {
      "",
      "# See sources.list(5) for more information",
      "#deb http://deb.debian.org/debian bookworm main",
      "#  deb http://deb.debian.org/debian bookworm main",
      "  deb http://deb.debian.org/debian bookworm main",
      "deb\thttp://deb.debian.org/debian bookworm main",
      "deb http://deb.debian.org/debian\tbookworm main",
      "deb http://deb.debian.org/debian  bookworm main",
      "deb https://repo.example.org/flat ./",
      "deb https://repo.example.org/flat ./ ",
      "deb http://deb.debian.org/debian bookworm main# no blank before the comment",
      "rpm http://example.org/repo stable main",
      "Types: deb",
  };
  for (const char* line : lines) EXPECT_FALSE(parseAPTConfigLine(line).has_value()) << line;
}

TEST(SourceFile, ParsesMatchingLinesInOrder) {
  TempDir dir;
  std::string path = dir.write("sources.list",
                               "# generated during installation\n"
                               "deb http://deb.debian.org/debian bookworm main\r\n"
                               "\n"
                               "#deb cdrom:[Debian GNU/Linux 12]/ bookworm main\n"
                               "# deb-src http://deb.debian.org/debian bookworm main\n"
                               "\tdeb http://indented.example.org/debian bookworm main\n"
                               "deb https://repo.example.org/flat ./\n"
                               "deb http://deb.debian.org/debian bookworm-updates main");
  auto got = parseAPTConfigFile(path);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Components, "main") << "the \\r of a CRLF line is dropped";
  EXPECT_FALSE((*got)[1].Enabled);
  EXPECT_TRUE((*got)[1].SourceRepo);
  EXPECT_EQ((*got)[2].Distribution, "bookworm-updates");
  for (const auto& r : *got) EXPECT_EQ(r.ConfigFile, path);

  auto missing = parseAPTConfigFile(dir.file("none.list"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Reading " + dir.file("none.list") + ": open " + dir.file("none.list") + ": no such file or directory");
}

TEST(SourceFolder, MainFileThenListFilesByName) {
  TempDir etc;
  etc.write("sources.list", "deb http://main.example.org/debian bookworm main\n");
  etc.write("sources.list.d/b.list", "deb http://b.example.org/debian bookworm main\n");
  etc.write("sources.list.d/a.list",
            "deb http://a1.example.org/debian bookworm main\ndeb http://a2.example.org/debian bookworm main\n");
  etc.write("sources.list.d/.list", "deb http://dot.example.org/debian bookworm main\n");
  etc.write("sources.list.d/c.sources", "Types: deb\nURIs: http://c.example.org/debian\n");
  etc.write("sources.list.d/d.list.save", "deb http://save.example.org/debian bookworm main\n");
  etc.write("sources.list.d/e.list.disabled", "deb http://off.example.org/debian bookworm main\n");

  auto got = ParseAPTConfigFolder(etc.path());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> uris, files;
  for (const auto& r : *got) {
    uris.push_back(r.URI);
    files.push_back(r.ConfigFile);
  }
  EXPECT_EQ(uris, (std::vector<std::string>{"http://main.example.org/debian", "http://dot.example.org/debian",
                                            "http://a1.example.org/debian", "http://a2.example.org/debian",
                                            "http://b.example.org/debian"}));
  EXPECT_EQ(files[0], etc.file("sources.list"));
  EXPECT_EQ(files[1], etc.file("sources.list.d/.list"));
  EXPECT_EQ(files[4], etc.file("sources.list.d/b.list"));
}

TEST(SourceFolder, Failures) {
  {
    TempDir etc;
    etc.write("sources.list", "deb http://main.example.org/debian bookworm main\n");
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_FALSE(got);
    std::string d = etc.file("sources.list.d");
    EXPECT_EQ(got.error().message(), "Reading " + d + " folder: open " + d + ": no such file or directory");
  }
  {
    TempDir etc;
    etc.write("sources.list.d/a.list", "deb http://a.example.org/debian bookworm main\n");
    auto got = ParseAPTConfigFolder(etc.path() + "/");
    ASSERT_FALSE(got) << "a missing sources.list fails the whole call";
    std::string f = etc.file("sources.list");
    EXPECT_EQ(got.error().message(),
              "Parsing " + f + ": Reading " + f + ": open " + f + ": no such file or directory");
  }
  {
    TempDir etc;
    etc.write("sources.list", "");
    etc.write("sources.list.d/x.list/inner", "");
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_FALSE(got) << "directories named *.list are not told apart";
    std::string f = etc.file("sources.list.d/x.list");
    EXPECT_EQ(got.error().message(), "Parsing " + f + ": Reading " + f + ": read " + f + ": is a directory");
  }
  {
    TempDir etc;
    std::string f = etc.write("big.list", std::string(kMaxSourcesFileBytes + 1, '#'));
    auto got = parseAPTConfigFile(f);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "Reading " + f + ": read " + f + ": file larger than " + std::to_string(kMaxSourcesFileBytes) + " bytes");
  }
}

}  // namespace
}  // namespace halvora::apt
