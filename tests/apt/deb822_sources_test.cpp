/*
 * Checks how deb822 text becomes Repository records and how ParseAPTConfigFolder joins them with
 * the one-line .list files. Fixture files and short texts go through the parsers, and the results
 * are compared as whole records or, by way of summary, as lines of text. The comparisons are
 * between ordered lists, so the order of files and of the records within a stanza is tested too.
 * The folder tests build an APT root in a temporary directory and pass in its path, so the host's
 * own sources play no part. Failures are compared by their full message, which makes the wording
 * part of the contract.
 */
#include "apt/deb822_sources.h"

#include <gtest/gtest.h>

#include "apt/sources.h"
#include "support/test_support.h"

namespace halvora::apt {
namespace {

using halvora::testing::TempDir;

// The source directory comes in as a macro at build time, so the fixtures are found from any
// working directory.
std::string fixture(const std::string& name) {
  return std::string(HALVORA_TEST_SOURCE_DIR) + "/apt/fixtures/deb822/" + name;
}

// Leaves ConfigFile, Options and Comment empty. A record expected from a file needs its ConfigFile
// filled in before it can compare equal.
Repository repo(bool enabled, bool src, std::string uri, std::string suite, std::string components) {
  return {.Enabled = enabled, .SourceRepo = src, .URI = std::move(uri), .Distribution = std::move(suite),
          .Components = std::move(components)};
}

TEST(Deb822File, RecordsPerTypeUriAndSuite) {
  // Types vary slowest, then URIs. In both_types.sources 2 types x 2 URIs x 1 suite give 4
  // records: deb for a and b, then deb-src for a and b. In debian.sources one stanza with two
  // suites would likewise give two records.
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
    // The path is known only at run time, so it is added to the expected records here; this is why
    // the loop takes the cases by non-const reference.
    for (auto& r : c.want) r.ConfigFile = path;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Deb822File, Bounds) {
  // Two long lists multiply: refused before any record is made.
  std::string uris, suites;
  // 101 URIs and 101 suites make 101 x 101 = 10201 records, just above the limit of 10000, while
  // each list alone is far below it.
  for (int i = 0; i < 101; ++i) {
    uris += " http://m" + std::to_string(i) + ".example.org/debian";
    suites += " s" + std::to_string(i);
  }
  auto big = parseDeb822Sources("Types: deb\nURIs:" + uris + "\nSuites:" + suites + "\n", "x.sources");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "more than 10000 repositories");

  // Cutting at the last blank drops the last entry of each list. 100 x 100 = 10000 records are
  // left, which is exactly the limit and still accepted.
  auto exact = parseDeb822Sources("Types: deb\nURIs:" + uris.substr(0, uris.rfind(' ')) + "\nSuites:" +
                                      suites.substr(0, suites.rfind(' ')) + "\n",
                                  "x.sources");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10000u);

  TempDir dir;
  // One byte over the limit and nothing but a comment, so the size alone can cause the failure.
  std::string f = dir.write("big.sources", std::string(kMaxSourcesFileBytes + 1, '#'));
  auto tooLarge = parseDeb822File(f);
  ASSERT_FALSE(tooLarge);
  // The path stands in the message twice because the parser puts its own "Reading" in front of the
  // error of the file reader.
  EXPECT_EQ(tooLarge.error().message(),
            "Reading " + f + ": read " + f + ": file larger than " + std::to_string(kMaxSourcesFileBytes) + " bytes");
}

// One record as a line: file (relative to the APT root), then every field
// a form can set, so a record read by the wrong reader shows.
std::string summary(const std::string& root, const Repository& r) {
  // Drops the root and the slash after it: with the root /tmp/x, /tmp/x/sources.list becomes
  // sources.list. The root must therefore be the start of ConfigFile and have no slash at its end.
  return r.ConfigFile.substr(root.size() + 1) + " | " + (r.Enabled ? "on" : "off") + " " +
         (r.SourceRepo ? "deb-src" : "deb") + " [" + r.Options + "] " + r.URI + " " + r.Distribution + " {" +
         r.Components + "} #" + r.Comment;
}

// Hosts with both forms: sources.list first, then the parts in name order
// with .list and .sources interleaved, each read in its own form.
TEST(SourceFolder, BothFormsInTheOrderAptReadsThem) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  using Lines = std::vector<std::string>;
  const std::string trixie = "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\n";
  // The rows cover what sets the two forms apart. A commented-out deb line in a one-line file
  // becomes a disabled record, while a comment in plain words gives none. The options in brackets
  // and the trailing comment are kept from the one-line form; the Signed-By field of a deb822
  // stanza does not show up in Options, so its brackets stay empty.
  struct Case {
    std::string host;
    // The order of writing differs from the expected order in some rows, c.list before a.sources
    // for instance, so a listing in creation order would fail.
    Files files;
    // Files ending in .save or .disabled are written but have no line here, since the suffix
    // decides whether a file is read.
    Lines want;
  } cases[] = {
      {"Debian 12 upgraded to 13: a one-line main list beside a deb822 part",
       {{"sources.list",
         "deb [arch=amd64] http://deb.debian.org/debian bookworm main # old main\n"
         "# deb-src http://deb.debian.org/debian bookworm main\n"},
        {"sources.list.d/debian.sources", trixie}},
       {"sources.list | on deb [arch=amd64] http://deb.debian.org/debian bookworm {main} #old main",
        "sources.list | off deb-src [] http://deb.debian.org/debian bookworm {main} #",
        "sources.list.d/debian.sources | on deb [] http://deb.debian.org/debian trixie {main} #"}},
      {"Ubuntu 24.04 with an added .list: a main list of comments only",
       {{"sources.list", "# Ubuntu sources have moved to /etc/apt/sources.list.d/ubuntu.sources\n"},
        {"sources.list.d/ubuntu.sources",
         "Types: deb\nURIs: http://archive.ubuntu.com/ubuntu/\nSuites: noble noble-updates\n"
         "Components: main restricted\nSigned-By: /usr/share/keyrings/ubuntu-archive-keyring.gpg\n"},
        {"sources.list.d/docker.list",
         "deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] https://download.docker.com/linux/ubuntu noble "
         "stable\n"}},
       {"sources.list.d/docker.list | on deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
        "https://download.docker.com/linux/ubuntu noble {stable} #",
        "sources.list.d/ubuntu.sources | on deb [] http://archive.ubuntu.com/ubuntu/ noble {main restricted} #",
        "sources.list.d/ubuntu.sources | on deb [] http://archive.ubuntu.com/ubuntu/ noble-updates {main restricted} "
        "#"}},
      {"Interleaved by name; other suffixes are not source files",
       {{"sources.list", "deb http://main.example.org/debian bookworm main\n"},
        {"sources.list.d/c.list", "deb http://c.example.org/debian bookworm main\n"},
        {"sources.list.d/a.sources", "Types: deb\nURIs: http://a.example.org/debian\nSuites: bookworm\n"},
        {"sources.list.d/b.list", "deb http://b.example.org/debian bookworm main\n"},
        {"sources.list.d/d.sources", "Types: deb-src\nURIs: http://d.example.org/debian\nSuites: bookworm\n"
                                     "Enabled: no\n"},
        {"sources.list.d/e.list.save", "deb http://e.example.org/debian bookworm main\n"},
        {"sources.list.d/f.sources.disabled", "Types: deb\nURIs: http://f.example.org/debian\nSuites: x\n"}},
       {"sources.list | on deb [] http://main.example.org/debian bookworm {main} #",
        "sources.list.d/a.sources | on deb [] http://a.example.org/debian bookworm {} #",
        "sources.list.d/b.list | on deb [] http://b.example.org/debian bookworm {main} #",
        "sources.list.d/c.list | on deb [] http://c.example.org/debian bookworm {main} #",
        "sources.list.d/d.sources | off deb-src [] http://d.example.org/debian bookworm {} #"}},
      {"deb822 only: no sources.list at all",
       {{"sources.list.d/b.sources", "Types: deb\nURIs: http://b.example.org/debian\nSuites: bookworm\n"},
        {"sources.list.d/a.sources", "Types: deb\nURIs: http://a.example.org/debian\nSuites: bookworm\n"},
        {"sources.list.d/z.list", "deb http://z.example.org/debian bookworm main\n"},
        {"sources.list.d/c.sources.disabled", "Types: deb\nURIs: http://c.example.org/debian\nSuites: x\n"}},
       {"sources.list.d/a.sources | on deb [] http://a.example.org/debian bookworm {} #",
        "sources.list.d/b.sources | on deb [] http://b.example.org/debian bookworm {} #",
        "sources.list.d/z.list | on deb [] http://z.example.org/debian bookworm {main} #"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A new directory for each case, so no file of one host is left for the next.
    TempDir etc;
    for (const auto& [name, content] : c.files) etc.write(name, content);
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_TRUE(got) << got.error().message();
    Lines lines;
    // Each record is cut down to a path relative to this case's root, because the temporary path
    // differs from run to run.
    for (const auto& r : *got) lines.push_back(summary(etc.path(), r));
    EXPECT_EQ(lines, c.want);
  }
}

TEST(SourceFolder, Deb822OnlyHost) {
  TempDir etc;
  // b is written before a, so the name order expected below cannot come from the order of
  // creation.
  etc.write("sources.list.d/b.sources", "Types: deb\nURIs: http://b.example.org/debian\nSuites: bookworm\n");
  etc.write("sources.list.d/a.sources", "Types: deb\nURIs: http://a.example.org/debian\nSuites: bookworm\n");
  etc.write("sources.list.d/z.list", "deb http://z.example.org/debian bookworm main\n");
  etc.write("sources.list.d/c.sources.disabled", "Types: deb\nURIs: http://c.example.org/debian\nSuites: x\n");
  // True although z.list is there: what counts is that sources.list is missing and that at least
  // one .sources file exists. The next test shows both ways to get false.
  EXPECT_TRUE(isDeb822Only(etc.path()));

  auto got = ParseAPTConfigFolder(etc.path());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> files;
  for (const auto& r : *got) files.push_back(r.ConfigFile);
  // The full paths are compared; c.sources.disabled must be missing from them.
  EXPECT_EQ(files, (std::vector<std::string>{etc.file("sources.list.d/a.sources"), etc.file("sources.list.d/b.sources"),
                                             etc.file("sources.list.d/z.list")}))
      << ".list and .sources files together, in name order";

  // A broken .sources file fails the listing like a broken .list file.
  etc.write("sources.list.d/c.sources/inner", "");
  auto broken = ParseAPTConfigFolder(etc.path());
  // One unreadable part fails the whole listing; the records of the other files are not returned
  // in its place.
  ASSERT_FALSE(broken);
  std::string c = etc.file("sources.list.d/c.sources");
  // Each layer adds the path once: the folder listing "Parsing", the file parser "Reading", the
  // file reader "read".
  EXPECT_EQ(broken.error().message(), "Parsing " + c + ": Reading " + c + ": read " + c + ": is a directory");
}

TEST(SourceFolder, SourcesListPresentOrNoSourcesFile) {
  {
    // Where sources.list exists the .sources files are read after it.
    TempDir etc;
    etc.write("sources.list", "deb http://main.example.org/debian bookworm main\n");
    etc.write("sources.list.d/a.sources", "Types: deb\nURIs: http://a.example.org/debian\nSuites: bookworm\n");
    // A .sources file is there too, so it is the presence of sources.list that makes this false.
    EXPECT_FALSE(isDeb822Only(etc.path()));
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_TRUE(got) << got.error().message();
    // Stops the test before the two index accesses if the count is wrong.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].URI, "http://main.example.org/debian");
    EXPECT_EQ((*got)[1].URI, "http://a.example.org/debian");
  }
  {
    // Without sources.list and without any .sources file the listing fails
    // as it always did.
    TempDir etc;
    etc.write("sources.list.d/a.list", "deb http://a.example.org/debian bookworm main\n");
    // A .list part does not stand in for the main list; only a .sources file makes a missing
    // sources.list acceptable.
    EXPECT_FALSE(isDeb822Only(etc.path()));
    auto got = ParseAPTConfigFolder(etc.path());
    ASSERT_FALSE(got);
    std::string f = etc.file("sources.list");
    // The error names sources.list and not a.list, so the missing main list is what ends the
    // listing.
    EXPECT_EQ(got.error().message(), "Parsing " + f + ": Reading " + f + ": open " + f + ": no such file or directory");
  }
  {
    TempDir etc;
    // A missing directory gives a plain false, so a caller needs no check of its own before
    // asking.
    EXPECT_FALSE(isDeb822Only(etc.path())) << "no sources.list.d at all";
  }
}

}  // namespace
}  // namespace halvora::apt
