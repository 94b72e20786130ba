// The modules as the agent wires them: the shared context's metrics recorder
// reaches the process's metrics service.
#include <gtest/gtest.h>

#include "agent/wiring/load_modules.h"
#include "core/host.h"
#include "metrics/metrics_service.h"
#include "modules/filewatch/filewatch_module.h"
#include "modules/filewatch/tree_fixture.h"
#include "modules/pci/pci_module.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace halvora::filewatch::testing;

// The process-wide counter of one sample, or -1 when there is none.
double sample(const std::string& familyName, const std::map<std::string, std::string>& labels) {
  for (const auto& family : GetMetricsService().GetMetricsSnapshot()) {
    if (family.Name != familyName) continue;
    for (const auto& s : family.Samples) {
      bool all = true;
      // A sample matches when it has every wanted label with the wanted value; further labels on
      // it do not matter. contains comes first because at would throw on a missing key.
      for (const auto& [k, v] : labels) all = all && s.Labels.contains(k) && s.Labels.at(k) == v;
      if (all) return s.Value;
    }
  }
  // A counter never falls below zero, so -1 cannot be mistaken for a real value.
  return -1;
}

// Reports the same single device on every scan and sets no class, which is why the test expects
// "Unknown" as device_class.
class OneDeviceLister : public pci::DeviceLister {
 public:
  bool CanScan() override { return true; }
  Result<std::vector<pci::PCIDevice>> ScanPCIDevices() override {
    pci::PCIDevice d;
    d.VendorID = "f00d";
    d.DeviceID = "0001";
    d.BusLocation = "0000:7f:00.0";
    return std::vector<pci::PCIDevice>{d};
  }
};

TEST(ModuleWiring, PCIChangesReachTheProcessWideMetrics) {
  // The metrics service is shared by the whole process and keeps its counts between tests, so each
  // test looks up labels that are its own.
  ModuleSupport support(GetMetricsService());
  testing::TempDir dir;
  pci::PCIOptions options;
  options.lister = std::make_unique<OneDeviceLister>();
  // The file does not exist yet in the fresh directory. The module thus knows no earlier devices
  // and counts this one as added.
  options.stateFile = dir.file("pci_state.json");
  auto module = pci::NewPCIModule(support.context(), std::move(options));
  ASSERT_TRUE(module);
  testing::CapturedOutput quiet;
  // The command table is a temporary that lives until the end of this statement, long enough for
  // the call.
  auto scan = (*module)->GetCommands()->at("scan")({});
  ASSERT_TRUE(scan) << scan.error().message();
  auto host = systemHostname();
  EXPECT_EQ(sample("halvora_pci_device_changes_total", {{"vendor_id", "f00d"},
                                                        {"hostname", host ? *host : ""},
                                                        {"host_id", ""},
                                                        {"event_type", "device_added"},
                                                        {"device_id", "0001"},
                                                        {"device_class", "Unknown"}}),
            1.0)
      << "the default host name is the kernel's";
}

TEST(ModuleWiring, FileWatchChangesReachTheProcessMetrics) {
  ModuleSupport support(GetMetricsService());
  testing::TempDir tmp;
  // The watched tree is a subdirectory, which keeps the state file beside it from being counted as
  // a change.
  const std::string tree = tmp.file("w");
  makeDir(tree);
  makeFile(tree + "/a");
  ageTree(tree);
  FileWatchConfig section = defaultFileWatchConfig();
  section.Paths = {tree};
  section.StateFile = tmp.file("state.json");
  // The module gets a pointer to section, so section has to outlive it.
  auto m = filewatch::NewFileWatchModule(support.context(), {.section = &section});
  ASSERT_TRUE(m);
  (*m)->CollectModuleData();
  makeFile(tree + "/b");
  ValueMap data = (*m)->CollectModuleData();
  // One new file gives three changes, split below into two "modified" and one "added". The first
  // collection set the state they are measured against.
  EXPECT_EQ(data["change_count"].asInt(), 3);
  auto counter = [&](const std::string& type) {
    double v = sample("halvora_filewatch_changes_total", {{"watch_path", tree}, {"change_type", type}, {"host_id", ""}});
    // A counter that was never raised may have no sample at all; it counts as 0 here, as "deleted"
    // needs.
    return v < 0 ? 0 : v;
  };
  EXPECT_EQ(counter("modified"), 2);
  EXPECT_EQ(counter("added"), 1);
  EXPECT_EQ(counter("deleted"), 0);
}

TEST(ModuleWiring, TheSharedContextHasATransportAndTheRecorder) {
  ModuleSupport support(GetMetricsService());
  EXPECT_NE(support.context().http, nullptr);
  // The cast gives null for any other kind of recorder, so this checks the type as well as the
  // presence.
  EXPECT_NE(dynamic_cast<ServiceMetricsRecorder*>(support.context().metrics), nullptr);
}

}  // namespace
}  // namespace halvora
