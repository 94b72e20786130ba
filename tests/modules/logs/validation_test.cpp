/*
 * Tests of the checks a watched file has to pass: its path, the target of a symlink, and its
 * labels. Each validator returns an empty optional when the input is accepted, and otherwise an
 * error whose text() is the field name, a colon and the message. The tables pin the exact texts,
 * and through them the order of the checks, because an input with several faults shows only the
 * first. ValidateWatchedFile joins the path and label checks and is tested last.
 */
#include "modules/logs/validation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "support/test_support.h"

namespace halvora::logs {
namespace {

// Ends each "not in allowed directories" message, so a change to the list of allowed directories
// has to be made here too.
const std::string kAllowed = "(allowed: [/var/log /opt/*/logs /home/*/logs /tmp/logs /var/opt/*/logs])";

struct PathCase {
  std::string path;
  std::string error;  // "" when the path passes
};

TEST(ValidateFilePath, AbsoluteAllowedAndWithoutDots) {
  // The order shows in the results: a relative path is refused first, then "..", then a place
  // outside the list. The ".." test looks at the plain text, so even "a..b.log" fails. Files that
  // do not exist pass, as a log may be created later.
  const PathCase cases[] = {
      {"", "path: path must be absolute, got: "},
      {"var/log/syslog", "path: path must be absolute, got: var/log/syslog"},
      {"/var/log/app/../../etc/passwd", "path: path cannot contain '..': /var/log/app/../../etc/passwd"},
      {"/var/log/a..b.log", "path: path cannot contain '..': /var/log/a..b.log"},
      {"/var/log/halvora-test-missing/x.log", ""},
      {"/tmp/logs/halvora-test-missing.log", ""},
      {"/var/logbook/x", "path: path not in allowed directories: /var/logbook/x " + kAllowed},
      {"/srv/app.log", "path: path not in allowed directories: /srv/app.log " + kAllowed},
      {"/etc/shadow", "path: path not in allowed directories: /etc/shadow " + kAllowed},
      {"/home/halvora-test-user/logs/app/out.log", ""},
      {"/home/logs/x", "path: path not in allowed directories: /home/logs/x " + kAllowed},
      {"/home/alice/data/logs/x", "path: path not in allowed directories: /home/alice/data/logs/x " + kAllowed},
  };
  for (const auto& c : cases) {
    auto e = validateFilePath(c.path);
    EXPECT_EQ(e ? e->text() : "", c.error) << c.path;
  }
}

// A pattern matches the directory itself and whatever lies below it, compared element by element.
// Empty and "." elements are skipped, so "/opt//shop/./logs/" counts as "/opt/shop/logs". In
// "/opt/logs/app.log" the star takes "logs", and "app.log" is then not "logs". A star that is only
// part of an element is an ordinary character.
TEST(MatchesPattern, StarIsExactlyOneWholeElement) {
  struct Case {
    const char* path;
    const char* pattern;
    bool match;
  } cases[] = {
      {"/var/log", "/var/log", true},
      {"/var/log/nginx/access.log", "/var/log", true},
      {"/var/logbook/x", "/var/log", false},
      {"/opt/shop/logs/app.log", "/opt/*/logs", true},
      {"/opt/shop/logs", "/opt/*/logs", true},
      {"/opt//shop/./logs/", "/opt/*/logs", true},
      {"/opt/logs/app.log", "/opt/*/logs", false},
      {"/opt/a/b/logs/app.log", "/opt/*/logs", false},
      {"/opt/app1/logs/x", "/opt/app*/logs", false},
      {"/opt/app*/logs/x", "/opt/app*/logs", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPattern(c.path, c.pattern), c.match) << c.path << " ~ " << c.pattern;
}

std::string canonical(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here. It returns null
  // on failure, and then the path is used unchanged.
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r ? r : path;
  ::free(r);
  return out;
}

TEST(ValidateSymlink, TheResolvedPathMustStayInAllowedDirectories) {
  testing::TempDir dir;
  // The expected message quotes the resolved target, so the base has to be resolved as well;
  // otherwise a temporary directory reached through a link would give a different text.
  const std::string base = canonical(dir.path());
  testing::writeFile(base + "/plain.log", "x\n");
  ASSERT_EQ(::symlink("/srv/data/app.log", (base + "/to-srv").c_str()), 0);
  ASSERT_EQ(::symlink("/var/log", (base + "/to-var-log").c_str()), 0);
  ASSERT_EQ(::symlink((base + "/plain.log").c_str(), (base + "/to-plain").c_str()), 0);

  // This file lies outside the allowed directories and still passes: only links are judged here,
  // while the place of the path itself is the concern of validateFilePath.
  EXPECT_FALSE(validateSymlink(base + "/plain.log")) << "a path that is no link";
  EXPECT_FALSE(validateSymlink(base + "/missing.log")) << "a file that does not exist yet";
  EXPECT_FALSE(validateSymlink(base + "/to-srv")) << "the target does not exist";
  EXPECT_FALSE(validateSymlink(base + "/to-var-log"));
  // The target exists and resolves to the temporary directory, which is not in the list.
  auto e = validateSymlink(base + "/to-plain");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "path: symlink " + base + "/to-plain points to " + base +
                           "/plain.log which is outside allowed directories");
}

std::map<std::string, std::string> labelsOfSize(size_t n) {
  std::map<std::string, std::string> m;
  // The keys are numbered so that they differ; equal keys would collapse in the map and lower the
  // count.
  for (size_t i = 0; i < n; ++i) m["k" + std::to_string(i)] = "v";
  return m;
}

TEST(ValidateLabels, CountKeysAndValues) {
  EXPECT_FALSE(ValidateLabels(labelsOfSize(10)));
  auto e = ValidateLabels(labelsOfSize(11));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "labels: too many labels: 11 (maximum: 10)");

  // Forbidden keys are found whatever their case, as "UUID" and "Trace_Id" show. Value length is
  // counted in bytes: 60 two-byte letters make 120. The literal after \x01 is split because the
  // "b" would otherwise be read as a hex digit, and the value with a null needs its explicit
  // length or it would end after "a".
  struct Case {
    std::string key, value, error;
  } cases[] = {
      {"env", "prod", ""},
      {"_x", "", ""},
      {"Env_2", "a\x01" "b", ""},
      {"", "v", "label_key: label key cannot be empty"},
      {"2env", "v", "label_key: label key '2env' must start with a letter or underscore"},
      {"-x", "v", "label_key: label key '-x' must start with a letter or underscore"},
      {"env-name", "v", "label_key: label key 'env-name' can only contain letters, numbers, and underscores"},
      {"env.name", "v", "label_key: label key 'env.name' can only contain letters, numbers, and underscores"},
      {"caf\xc3\xa9", "v", "label_key: label key 'caf\xc3\xa9' can only contain letters, numbers, and underscores"},
      {"UUID", "v", "label_key: forbidden label key 'UUID' (creates high cardinality in Loki)"},
      {"Trace_Id", "v", "label_key: forbidden label key 'Trace_Id' (creates high cardinality in Loki)"},
      {"timestamp", "v", "label_key: forbidden label key 'timestamp' (creates high cardinality in Loki)"},
      {"k", std::string(100, 'a'), ""},
      {"k", std::string(101, 'a'), "label_value[k]: value too long: 101 characters (maximum: 100)"},
      {"k", [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xc3\xa9"; return s; }(),
       "label_value[k]: value too long: 120 characters (maximum: 100)"},
      {"k", "a\tb", "label_value[k]: value contains control characters (newlines, tabs, nulls, etc.)"},
      {"k", "a\nb", "label_value[k]: value contains control characters (newlines, tabs, nulls, etc.)"},
      {"k", "a\rb", "label_value[k]: value contains control characters (newlines, tabs, nulls, etc.)"},
      {"k", std::string("a\0b", 3), "label_value[k]: value contains control characters (newlines, tabs, nulls, etc.)"},
  };
  for (const auto& c : cases) {
    auto got = ValidateLabels({{c.key, c.value}});
    EXPECT_EQ(got ? got->text() : "", c.error) << c.key;
  }
}

// Paths and label keys from the server are bounded before anything quotes them.
TEST(ValidateWatchedFile, OversizedPathsAndKeysAreRefused) {
  // The prefix "/var/log/" has 9 bytes, so this path has 9 + 4096 = 4105. The one below subtracts
  // those 9 and lands exactly on 4096.
  const std::string longPath = "/var/log/" + std::string(kMaxPathBytes, 'a');
  auto e = validateFilePath(longPath);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "path: path too long: 4105 bytes (maximum: 4096)");
  auto atBound = validateFilePath("/var/log/" + std::string(kMaxPathBytes - 9, 'a'));
  // Another error would be tolerated here; only the length complaint must not appear at the bound.
  EXPECT_TRUE(!atBound || !atBound->Message.starts_with("path too long")) << "at the bound";

  auto k = validateLabelKey(std::string(kMaxLabelKeyBytes + 1, 'k'));
  ASSERT_TRUE(k);
  EXPECT_EQ(k->text(), "label_key: label key too long: 129 bytes (maximum: 128)");
  EXPECT_FALSE(validateLabelKey(std::string(kMaxLabelKeyBytes, 'k')));
  auto labels = ValidateLabels({{std::string(500'000, 'k'), "v"}});
  ASSERT_TRUE(labels);
  // The refusal must not quote the key, or the message would be as long as the key itself.
  EXPECT_LT(labels->text().size(), 100u);
}

TEST(ValidateWatchedFile, PathIsCheckedBeforeLabels) {
  // Path and label are both faulty, so the reported field shows which check ran first. Once the
  // path is corrected, the label error appears.
  WatchedFile file{"/etc/shadow", {{"uuid", "x"}}, true};
  auto e = ValidateWatchedFile(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Field, "path");
  file.Path = "/var/log/halvora-test-missing.log";
  e = ValidateWatchedFile(file);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Field, "label_key");
  file.Labels = {{"app", "web"}};
  file.Enabled = false;
  EXPECT_FALSE(ValidateWatchedFile(file)) << "the enabled flag is not looked at";
}

}  // namespace
}  // namespace halvora::logs
