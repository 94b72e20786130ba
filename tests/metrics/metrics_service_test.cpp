/*
 * Checks what a metrics service records and what its snapshot gives back, from single events to
 * concurrent use. Most tests build a Fresh, record through its service and read the result with
 * GetMetricsSnapshot, in the larger table as text made by describe. The registry is the shared
 * state: two services on one registry add to the same families, and a failing collector registered
 * there leaves the snapshot empty. The last two tests use the process-wide instance instead, one
 * of them in a child process where nothing has created it yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "metrics/metrics_registry.h"
#include "metrics/metrics_service.h"
#include "metrics/process_collector.h"
#include "support/captured_output.h"

namespace halvora {
namespace {

// One line per family and per sample, so a mismatch shows as a readable diff.
std::string describe(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const auto& f : families) {
    out += f.Name + " " + f.Type + " \"" + f.Help + "\"\n";
    for (const auto& s : f.Samples) {
      out += "  {";
      bool first = true;
      // Nothing is sorted here. The expected texts list labels by name, so the comparison relies
      // on Labels iterating in that order.
      for (const auto& [k, v] : s.Labels) {
        out += (first ? "" : ",") + k + "=" + v;
        first = false;
      }
      // std::to_string prints six decimals, so a count of 2 reads "2.000000" and a difference
      // below a millionth would not show.
      out += "} " + std::to_string(s.Value) + "\n";
    }
  }
  return out;
}

// A service on a registry of its own, so tests do not see each other's counts.
struct Fresh {
  // Must stay above service, which takes the registry in its initializer. Members are destroyed in
  // reverse order, so the service also goes first.
  MetricsRegistry registry;
  MetricsService service{registry};
};

// Each header constant ends in a newline so that a case can append its sample lines directly. The
// help text is part of the comparison, so rewording it in the service fails these tests.
const char* const kScans = "halvora_clamav_scans_total counter \"Total number of ClamAV scans completed\"\n";
const char* const kThreats =
    "halvora_clamav_threats_total counter \"Total number of malware threats detected by ClamAV\"\n";
const char* const kFileWatch =
    "halvora_filewatch_changes_total counter \"Total number of file changes detected in watched directories\"\n";
const char* const kPci =
    "halvora_pci_device_changes_total counter \"Total number of PCI device additions or removals\"\n";

// Each case records on its own Fresh and compares the whole snapshot text, so an extra family or
// sample fails as surely as a missing one.
TEST(MetricsSnapshot, FollowsTheRecordedEvents) {
  struct Case {
    const char* name;
    std::function<void(MetricsService&)> record;
    std::string expected;
  } cases[] = {
      {"nothing recorded", [](MetricsService&) {}, ""},
      {"one scan with two threats, families in name order",
       [](MetricsService& m) {
         // Recorded against the expected order on purpose: threats come before the scan, and
         // "Win..." before "Eicar...". The snapshot must still give scans first and
         // Eicar-Signature ahead of Win.Test.
         m.RecordClamAVThreat("", "web1", "Win.Test.EICAR_HDB-1", "full");
         m.RecordClamAVThreat("", "web1", "Eicar-Signature", "full");
         m.RecordClamAVScan("", "web1", "full", "completed");
       },
       std::string(kScans) + "  {host_id=,hostname=web1,scan_type=full,status=completed} 1.000000\n" + kThreats +
           "  {host_id=,hostname=web1,scan_type=full,threat_name=Eicar-Signature} 1.000000\n"
           "  {host_id=,hostname=web1,scan_type=full,threat_name=Win.Test.EICAR_HDB-1} 1.000000\n"},
      {"same labels accumulate",
       [](MetricsService& m) {
         // Equal label sets share one sample, so two scans give a single line with 2, not two
         // lines with 1.
         m.RecordClamAVScan("", "", "quick", "completed");
         m.RecordClamAVScan("", "", "quick", "completed");
       },
       std::string(kScans) + "  {host_id=,hostname=,scan_type=quick,status=completed} 2.000000\n"},
      {"filewatch counts only what changed",
       [](MetricsService& m) {
         // Only the count of 3 leaves a sample. The two zero counts must not add "added" or
         // "deleted" lines with value 0.
         m.AddFileWatchChanges("", "h", "/etc", "modified", 3);
         m.AddFileWatchChanges("", "h", "/etc", "added", 0);
         m.AddFileWatchChanges("", "h", "/etc", "deleted", 0);
       },
       std::string(kFileWatch) + "  {change_type=modified,host_id=,hostname=h,watch_path=/etc} 3.000000\n"},
      {"all four families in name order, samples by label values",
       [](MetricsService& m) {
         // Samples compare label by label in name order, so device_class decides first. "Unknown"
         // precedes "display" because upper case sorts before lower case in byte order, although
         // "removed" would come after "added". The two display devices tie until device_id, where
         // 1db4 precedes 1eb8.
         m.RecordPCIDeviceChange("", "h", "removed", "8086", "1533", "Unknown");
         m.RecordPCIDeviceChange("", "h", "added", "10de", "1eb8", "display");
         m.RecordPCIDeviceChange("", "h", "added", "10de", "1db4", "display");
         m.AddFileWatchChanges("", "h", "/var", "added", 1);
         m.AddFileWatchChanges("", "h", "/etc", "added", 2);
         m.RecordClamAVThreat("", "h", "X", "quick");
         m.RecordClamAVScan("", "h", "quick", "failed");
         m.RecordClamAVScan("", "h", "full", "completed");
       },
       std::string(kScans) + "  {host_id=,hostname=h,scan_type=full,status=completed} 1.000000\n" +
           "  {host_id=,hostname=h,scan_type=quick,status=failed} 1.000000\n" + kThreats +
           "  {host_id=,hostname=h,scan_type=quick,threat_name=X} 1.000000\n" + kFileWatch +
           "  {change_type=added,host_id=,hostname=h,watch_path=/etc} 2.000000\n" +
           "  {change_type=added,host_id=,hostname=h,watch_path=/var} 1.000000\n" + kPci +
           "  {device_class=Unknown,device_id=1533,event_type=removed,host_id=,hostname=h,vendor_id=8086} 1.000000\n"
           "  {device_class=display,device_id=1db4,event_type=added,host_id=,hostname=h,vendor_id=10de} 1.000000\n"
           "  {device_class=display,device_id=1eb8,event_type=added,host_id=,hostname=h,vendor_id=10de} 1.000000\n"},
      {"counts that are not above zero create nothing",
       [](MetricsService& m) {
         // Not even an empty family may appear. NaN is the harder input: it compares false with
         // everything, so a guard written as "count <= 0" would let it through, while "!(count >
         // 0)" stops it.
         m.AddFileWatchChanges("", "h", "/etc", "modified", -2);
         m.AddFileWatchChanges("", "h", "/etc", "modified", std::nan(""));
       },
       ""},
  };
  for (const auto& c : cases) {
    Fresh f;
    c.record(f.service);
    EXPECT_EQ(describe(f.service.GetMetricsSnapshot()), c.expected) << c.name;
  }
}

// An empty host id must be kept as a label with an empty value, not dropped. The four labels are
// host_id, hostname, scan_type and status.
TEST(MetricsSnapshot, EmptyHostIdStaysALabel) {
  Fresh f;
  f.service.RecordClamAVScan("", "", "full", "completed");
  auto snap = f.service.GetMetricsSnapshot();
  // The size checks are fatal because the indexing below them would be undefined on an empty
  // vector.
  ASSERT_EQ(snap.size(), 1u);
  ASSERT_EQ(snap[0].Samples.size(), 1u);
  const auto& labels = snap[0].Samples[0].Labels;
  ASSERT_TRUE(labels.contains("host_id"));
  EXPECT_EQ(labels.at("host_id"), "");
  EXPECT_EQ(labels.size(), 4u);
}

TEST(MetricsSnapshot, LeavesOutTheLibraryFamilies) {
  Fresh f;
  // The same registry now yields families from Gather, yet the snapshot stays empty: it does not
  // pass on what other collectors report. The check that Gather is not empty keeps the last line
  // from passing merely because nothing was collected.
  f.registry.Register(std::make_shared<ProcessCollector>());
  auto all = f.registry.Gather();
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->empty());
  EXPECT_TRUE(f.service.GetMetricsSnapshot().empty());
}

TEST(MetricsSnapshot, InvalidUtf8InLabelValuesIsReplaced) {
  Fresh f;
  // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, so a run is not
  // folded into one. The hex escape ends before "name" because n is not a hex digit.
  f.service.RecordClamAVThreat("", "h", "bad\xff\xfename", "full");
  auto snap = f.service.GetMetricsSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Samples.at(0).Labels.at("threat_name"), "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
}

// Fails inside Collect, so the exception surfaces only while the registry gathers, not when the
// collector is registered.
struct Throwing : prometheus::Collectable {
  std::vector<prometheus::MetricFamily> Collect() const override { throw std::runtime_error("disk on fire"); }
};

// Reports a family under the name the service already uses for scans, which makes the collision
// appear at gathering time.
struct Duplicate : prometheus::Collectable {
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f{"halvora_clamav_scans_total", "dup", prometheus::MetricType::Counter, {{}}};
    return {f};
  }
};

TEST(MetricsSnapshot, GatheringErrorGivesNothingAndTheConsoleLine) {
  struct Case {
    std::shared_ptr<prometheus::Collectable> collector;
    const char* line;
  } cases[] = {
      {std::make_shared<Throwing>(), "Error gathering metrics: collector failed: disk on fire\n"},
      {std::make_shared<Duplicate>(),
       "Error gathering metrics: metric family \"halvora_clamav_scans_total\" was collected more than once\n"},
  };
  for (const auto& c : cases) {
    Fresh f;
    // Gives the snapshot something to lose, and gives Duplicate an existing family to collide
    // with. The result must be empty rather than partial.
    f.service.RecordClamAVScan("", "h", "full", "completed");
    f.registry.Register(c.collector);
    // Starts after recording and registration, so the exact comparison below covers just what the
    // snapshot prints.
    testing::CapturedOutput out;
    std::vector<MetricFamily> snap = f.service.GetMetricsSnapshot();
    EXPECT_TRUE(snap.empty());
    EXPECT_EQ(out.console(), c.line);
  }
}

// Eight threads make 2000 rounds each, so the scan counter must reach 16000 with no lost update.
// Snapshots taken every 100 rounds make reading overlap with writing.
TEST(MetricsService, ConcurrentIncrementsAreAllCounted) {
  Fresh f;
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        f.service.RecordClamAVScan("", "h", "full", "completed");
        // t % 2 spreads the threads over two paths, four on each, so threads compete both for one
        // sample and for the family. Steps of 0.5 are exact in binary, so the sum of 8000 can be
        // compared without tolerance.
        f.service.AddFileWatchChanges("", "h", "/t" + std::to_string(t % 2), "added", 0.5);
        if (i % 100 == 0) (void)f.service.GetMetricsSnapshot();
      }
    });
  }
  // The final snapshot is complete only after every writer has been joined.
  for (auto& t : threads) t.join();
  auto snap = f.service.GetMetricsSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].Samples.at(0).Value, kThreads * kEach);
  ASSERT_EQ(snap[1].Samples.size(), 2u);
  EXPECT_EQ(snap[1].Samples[0].Value + snap[1].Samples[1].Value, kThreads * kEach * 0.5);
}

// Constructing b on a registry that already serves a must neither fail nor start new counters: one
// scan through each gives a single sample of 2, read through a.
TEST(MetricsService, SecondServiceOnOneRegistrySharesTheFamilies) {
  MetricsRegistry registry;
  MetricsService a(registry);
  MetricsService b(registry);
  a.RecordClamAVScan("", "", "full", "completed");
  b.RecordClamAVScan("", "", "full", "completed");
  auto snap = a.GetMetricsSnapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].Samples.at(0).Value, 2);
}

TEST(GetMetricsService, CreatesOneInstanceUnderConcurrentFirstUse) {
  // A fresh process, so this really is the first use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process and just its exit code comes back. That is why the
  // results are folded into booleans and ended with std::exit, where 0 means one instance, a count
  // of 16 and the default registry behind it.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 16;
        std::atomic<bool> go{false};
        std::vector<MetricsService*> seen(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // The threads spin until go is set, so their first calls fall close together. i is
          // captured by value because the loop changes it, and each thread writes its own slot of
          // seen, which is read after the joins.
          threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &GetMetricsService();
            seen[i]->RecordClamAVScan("", "", "full", "completed");
          });
        }
        go = true;
        for (auto& t : threads) t.join();
        bool same = true;
        for (auto* p : seen) same = same && p == seen[0];
        auto snap = GetMetricsService().GetMetricsSnapshot();
        bool counted = snap.size() == 1 && snap[0].Samples.size() == 1 && snap[0].Samples[0].Value == kThreads;
        std::exit(same && counted && &GetMetricsService().registry() == &GetDefaultMetricsRegistry() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GetMetricsService, FamiliesLiveInTheDefaultRegistryWithTheProcessStatistics) {
  // Distinct label values, since other tests of this program share the instance.
  GetMetricsService().RecordPCIDeviceChange("", "default-registry-test", "added", "1", "2", "3");
  // Gathers from the registry directly, since the service's snapshot leaves the process families
  // out. This test registers no collector, so those families must come with the default registry.
  auto all = GetDefaultMetricsRegistry().Gather();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& f : *all) names.push_back(f.name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"halvora_pci_device_changes_total", "process_cpu_seconds_total",
                        "process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                        "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

}  // namespace
}  // namespace halvora
