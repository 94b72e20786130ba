/*
 * Checks what NewPCIModule fills in by itself and what it takes from the caller. The first test
 * passes an empty context and reads the defaults back from the module and the console. The second
 * injects a lister, a state path and metrics, runs a scan through the command table and follows
 * the change to the metrics callback.
 */
#include <gtest/gtest.h>

#include "core/host.h"
#include "modules/fake_metrics.h"
#include "modules/pci/pci_module.h"
#include "modules/pci/lshw_lister.h"
#include "pci_test_util.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora::pci {
namespace {

// Reports the same single device on each scan, so the first scan against an empty state yields
// exactly one addition.
class OneDeviceLister : public DeviceLister {
 public:
  bool CanScan() override { return true; }
  Result<std::vector<PCIDevice>> ScanPCIDevices() override {
    return std::vector<PCIDevice>{testutil::device("f00d", "0001", "0000:7f:00.0")};
  }
};

TEST(NewPCIModule, DefaultsToTheListerAndTheWorkingDirectory) {
  // Capturing has to start before the factory runs, because the message is printed during
  // construction.
  testing::CapturedOutput out;
  auto module = NewPCIModule(ModuleContext{});
  ASSERT_TRUE(module);
  EXPECT_EQ(out.console(), "PCI: Creating Linux PCI scanner (lshw)\n");
  EXPECT_EQ((*module)->stateFile(), "pci_state.json");
  EXPECT_EQ((*module)->GetName(), "pci");
}

TEST(NewPCIModule, ChangesReachTheContextsMetrics) {
  testing::TempDir dir;
  // The callback holds a reference to this vector and the context a pointer to metrics, so both
  // are declared before the module and outlive it.
  std::vector<std::vector<std::string>> recorded;
  testing::FakeMetrics metrics;
  metrics.pciChange = [&](const std::string& hostID, const std::string& hostname, const std::string& eventType,
                          const std::string& vendorID, const std::string& deviceID, const std::string& deviceClass) {
    recorded.push_back({hostID, hostname, eventType, vendorID, deviceID, deviceClass});
  };
  ModuleContext context;
  context.metrics = &metrics;
  PCIOptions options;
  options.lister = std::make_unique<OneDeviceLister>();
  options.stateFile = dir.file("pci_state.json");
  testing::CapturedOutput out;
  auto module = NewPCIModule(context, std::move(options));
  ASSERT_TRUE(module);
  EXPECT_EQ(out.console(), "") << "an injected lister replaces the lshw one";

  auto scan = (*module)->GetCommands()->at("scan")({});
  ASSERT_TRUE(scan) << scan.error().message();
  auto host = systemHostname();
  ASSERT_EQ(recorded.size(), 1u);
  // The device has no class, which the metrics report as "Unknown".
  EXPECT_EQ(recorded[0], (std::vector<std::string>{"", host ? *host : "", "device_added", "f00d", "0001", "Unknown"}))
      << "the default host name is the kernel's";
}

}  // namespace
}  // namespace halvora::pci
