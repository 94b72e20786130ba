// The scanner and the module on the real /etc, read only; the state file lives
// in a temporary directory. Root only: root sees the whole tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "core/timefmt.h"
#include "modules/filewatch/filewatch_module.h"
#include "support/test_support.h"

namespace halvora::filewatch {
namespace {

namespace fs = std::filesystem;

// The two counts can agree only while excludedByDefaults follows the same four patterns, so a
// change here needs one there.
const std::vector<std::string> kDefaults = {"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"};

// The default patterns, written out independently of the scanner.
bool excludedByDefaults(const std::string& p) {
  // A substring search also drops neighbours such as /etc/shadow-. /etc/gshadow needs a search of
  // its own because it does not contain /etc/shadow.
  return p.ends_with(".tmp") || p.ends_with("~") || p.find("/etc/shadow") != std::string::npos ||
         p.find("/etc/gshadow") != std::string::npos;
}

TEST(EtcScan, CountsWhatAnIndependentWalkCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The iterator does not yield the directory it starts from, but the scanner counts its root, so
  // the count begins at one.
  int64_t expected = 1;  // /etc itself
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/etc", fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ASSERT_FALSE(ec) << ec.message();
    if (excludedByDefaults(it->path().string())) {
      // An excluded directory takes its contents with it. Otherwise a path such as /etc/x~/a would
      // still be visited and counted, as it has neither suffix itself.
      it.disable_recursion_pending();
      continue;
    }
    ++expected;
  }
  auto r = TreeScanner(kDefaults).Scan("/etc", PathState{}, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->FileCount, expected);
  EXPECT_FALSE(r->LastModified.isZero());
  std::cout << "/etc: " << r->FileCount << " entries, newest " << formatRfc3339(r->LastModified) << "\n";
}

TEST(EtcScan, ModuleCollectsAndPreviewsEtc) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  halvora::testing::TempDir tmp;
  // The built-in exclusions are kDefaults.
  Config config = defaultFileWatchConfig();
  config.StateFile = tmp.file("state/filewatch.json");
  auto built = NewFileWatchModule(ModuleContext{}, {.section = &config});
  ASSERT_TRUE(built) << built.error().message();
  auto& m = *built;
  ASSERT_TRUE(m->CanRun());
  ValueMap first = m->CollectModuleData();
  EXPECT_FALSE(first.contains("errors"));
  EXPECT_FALSE(first.contains("error"));
  // No baseline is stored yet, so there is nothing to compare and no change to report.
  EXPECT_FALSE(first["changes_detected"].asBool());

  auto preview = m->GetCommands()->at("getChanges")({});
  ASSERT_TRUE(preview) << preview.error().message();
  const ValueMap& etc = preview->asMap().at("paths").asMap().at("/etc").asMap();
  // Something on the host may write to /etc between the two calls, so the test asks only that the
  // flag is there, not what it says.
  EXPECT_TRUE(etc.contains("changes_detected"));
  for (const Value& f : etc.at("changed_files").asList()) {
    EXPECT_FALSE(excludedByDefaults(f.asString())) << f.asString();
  }

  auto scan = m->GetCommands()->at("scan")({});
  ASSERT_TRUE(scan);
  EXPECT_FALSE(scan->asMap().contains("errors"));
}

}  // namespace
}  // namespace halvora::filewatch
