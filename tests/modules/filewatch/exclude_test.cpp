/*
 * Checks which paths the file watcher's tree scanner leaves out. A pattern excludes a path when it
 * occurs anywhere in it, equals its last element, or, after one leading star is dropped, matches
 * its end. There is no other wildcard handling, so these are not shell globs.
 */
#include <gtest/gtest.h>

#include "modules/filewatch/exclude.h"
#include "modules/filewatch/tree_scanner.h"

namespace halvora::filewatch {
namespace {

struct ExcludeCase {
  std::vector<std::string> patterns;
  std::string path;
  bool excluded;
};

TEST(ShouldExclude, MatchesSubstringLastElementAndLeadingStarSuffix) {
  const std::vector<std::string> defaults = {"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"};
  // "*.tmp" tests only the end, so files below a directory named a.tmp are still watched. "*"
  // leaves an empty ending and "" occurs in every string, so either one excludes everything.
  // "**.log" becomes the literal ending "*.log".
  const ExcludeCase cases[] = {
      {defaults, "/etc/passwd", false},
      {defaults, "/etc/shadow", true},
      {defaults, "/etc/shadow-", true},  // substring: the backup goes too
      {defaults, "/etc/gshadow-", true},
      {defaults, "/backup/etc/shadow/x", true},
      {defaults, "/etc/Shadow", false},  // case-sensitive
      {defaults, "/etc/a.tmp", true},
      {defaults, "/etc/a.tmp/inside", false},
      {defaults, "/etc/a.TMP", false},
      {defaults, "/etc/motd~", true},
      {defaults, "/etc/~motd", false},
      {{""}, "/anything", true},
      {{"*"}, "/anything", true},
      {{"*"}, "", true},
      {{"a*b"}, "/x/aXb", false},  // a star elsewhere is an ordinary character
      {{"a*b"}, "/x/a*b", true},
      {{"?.conf"}, "/x/a.conf", false},
      {{"?.conf"}, "/x/?.conf", true},
      {{"[ab].conf"}, "/x/a.conf", false},
      {{"**.log"}, "/x/a.log", false},  // only one leading star is dropped
      {{"**.log"}, "/x/a*.log", true},
      {{"hosts"}, "/etc/hosts", true},
      {{"."}, "", true},  // the last element of the empty path is "."
      {{"x"}, "/a/b/", false},
      {{"nomatch", "*.conf"}, "/etc/a.conf", true},  // any pattern of the list
      {{}, "/etc/shadow", false},
  };
  for (const auto& c : cases) {
    TreeScanner scanner(c.patterns);
    EXPECT_EQ(scanner.shouldExclude(c.path), c.excluded) << "path '" << c.path << "' pattern[0] '"
                                                          << (c.patterns.empty() ? "" : c.patterns[0]) << "'";
  }
}

TEST(ShouldExclude, LastElementOfPaths) {
  // Trailing slashes are ignored, so "a/b//" gives "b"; a path of slashes alone stays "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/etc", "etc"}, {"/etc/", "etc"}, {"a", "a"}, {"a/b//", "b"},
  };
  for (const auto& [path, last] : cases) EXPECT_EQ(lastPathElement(path), last) << path;
}

}  // namespace
}  // namespace halvora::filewatch
