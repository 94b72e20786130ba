#include <gtest/gtest.h>

#include "core/host.h"
#include "metrics/metrics_service.h"
#include "modules/pci/pci_module.h"
#include "modules/pci/pci_scanner.h"
#include "pci_test_util.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora::pci {
namespace {

class OneDeviceScanner : public Scanner {
 public:
  bool CanScan() override { return true; }
  Result<std::vector<PCIDevice>> ScanPCIDevices() override {
    return std::vector<PCIDevice>{testutil::device("f00d", "0001", "0000:7f:00.0")};
  }
};

// The process-wide counter for one device's additions, or -1 when it has none.
double pciChanges(const std::string& hostname, const std::string& vendor) {
  for (const auto& family : GetMetricsService().GetMetricsSnapshot()) {
    if (family.Name != "halvora_pci_device_changes_total") continue;
    for (const auto& s : family.Samples) {
      if (s.Labels.at("vendor_id") == vendor && s.Labels.at("hostname") == hostname) {
        EXPECT_EQ(s.Labels.at("host_id"), "");
        EXPECT_EQ(s.Labels.at("event_type"), "device_added");
        EXPECT_EQ(s.Labels.at("device_id"), "0001");
        EXPECT_EQ(s.Labels.at("device_class"), "Unknown");
        return s.Value;
      }
    }
  }
  return -1;
}

TEST(NewPCIModule, DefaultsToTheListerAndTheWorkingDirectory) {
  testing::CapturedOutput out;
  auto module = NewPCIModule();
  EXPECT_EQ(out.console(), "PCI: Creating Linux PCI scanner (lshw)\n");
  EXPECT_EQ(module->stateFile(), "pci_state.json");
  EXPECT_EQ(module->GetName(), "pci");
}

TEST(NewPCIModule, ChangesReachTheProcessWideMetrics) {
  testing::TempDir dir;
  PCIModuleOptions options;
  options.scanner = std::make_unique<OneDeviceScanner>();
  options.stateFile = dir.file("pci_state.json");
  testing::CapturedOutput out;
  auto module = NewPCIModule(std::move(options));
  EXPECT_EQ(out.console(), "") << "an injected scanner replaces the lister";

  auto scan = module->GetCommands()->at("scan")({});
  ASSERT_TRUE(scan) << scan.error().message();
  auto host = systemHostname();
  EXPECT_EQ(pciChanges(host ? *host : "", "f00d"), 1.0) << "the default host name is the kernel's";
}

}  // namespace
}  // namespace halvora::pci
