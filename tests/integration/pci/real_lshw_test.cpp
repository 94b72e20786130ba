// The pci inventory against the real hardware lister of this machine.
// Whatever hardware it finds, scanning, listing and the state file must work.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/process.h"
#include "modules/pci/pci_module.h"
#include "modules/fake_metrics.h"
#include "modules/pci/lshw_lister.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora::pci {
namespace {

// The devices the real lister reports, or a reason to skip.
Result<std::vector<PCIDevice>> realDevices() {
  if (!lookPath("lshw")) return fail("lshw is not installed");
  Result<std::vector<PCIDevice>> devices = fail("not scanned");
  {
    testing::CapturedOutput quiet;  // the device lines belong to the tests below
    devices = LshwLister(systemPrograms(), systemClock()).ScanPCIDevices();
  }
  if (!devices) {
    ADD_FAILURE() << "the real lshw cannot be read: " << devices.error().message();
    return devices;
  }
  if (devices->empty()) return fail("lshw reports no PCI bus on this machine");
  return devices;
}

std::vector<std::string> listedIdentifiers(const Value& listResult) {
  std::vector<std::string> ids;
  for (const auto& d : listResult.find("devices")->asList()) ids.push_back(d.find("identifier")->asString());
  std::ranges::sort(ids);
  return ids;
}

TEST(RealLshw, ModuleScansListsAndKeepsItsStateFile) {
  auto expected = realDevices();
  if (!expected) GTEST_SKIP() << expected.error().message();
  std::vector<std::string> ids;
  for (const auto& d : *expected) {
    EXPECT_FALSE(d.BusLocation.empty());
    ids.push_back(d.GetIdentifier());
  }
  std::ranges::sort(ids);
  const bool unique = std::ranges::adjacent_find(ids) == ids.end();

  testing::TempDir dir;
  const std::string statePath = dir.file("pci_state.json");
  std::vector<std::string> recorded;
  testing::CapturedOutput out;
  testing::FakeMetrics metrics;
  metrics.pciChange = [&](const std::string&, const std::string&, const std::string& event, const std::string&,
                          const std::string&, const std::string&) { recorded.push_back(event); };
  ModuleContext context;
  context.metrics = &metrics;
  PCIModule module(context, NewLshwLister(), statePath);
  ASSERT_TRUE(module.CanRun());
  auto table = module.GetCommands();
  auto scan = table->at("scan")({});
  auto listed = table->at("list")({{"scan", Value("true")}});
  auto stored = table->at("list")({});
  std::string console = out.console();

  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->find("device_count")->asInt(), static_cast<int64_t>(ids.size()));
  if (unique) {
    EXPECT_EQ(scan->find("changes")->asInt(), static_cast<int64_t>(ids.size()));
    EXPECT_EQ(recorded, std::vector<std::string>(ids.size(), "device_added"));
  }
  EXPECT_NE(console.find("Total PCI devices found: " + std::to_string(ids.size()) + "\n"), std::string::npos);

  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listedIdentifiers(*listed), ids);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(listedIdentifiers(*stored), ids);

  // The file round-trips: loading and saving it again changes nothing.
  InventoryStore first(statePath, systemClock());
  ASSERT_TRUE(first.LoadState());
  EXPECT_EQ(first.GetDeviceCount(), ids.size());
  EXPECT_EQ(first.GetFingerprint(), *generateFingerprint(*expected));
  const std::string before = testing::readFileOrDie(statePath);
  ASSERT_TRUE(first.SaveState());
  EXPECT_EQ(testing::readFileOrDie(statePath), before);
  InventoryStore second(statePath, systemClock());
  ASSERT_TRUE(second.LoadState());
  EXPECT_EQ(toValue(second.GetState()), toValue(first.GetState()));
}

// The agent binary itself: "run pci scan" and "run pci list -p 'scan: "true"'".
class RealLshwAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("halvora_agent.yaml",
               "server:\n  address: https://127.0.0.1:9\nclamav:\n  enabled: false\nlogs:\n  enabled: false\n");
  }
  testing::RunOutput agent(std::vector<std::string> args) {
    args.insert(args.begin(), HALVORA_AGENT_BINARY);
    return testing::runCaptured(args, {"AUTO_INSTALL_CLAMAV=0", "HALVORA_METADATA_URL=http://127.0.0.1:9"},
                                dir_.path());
  }
  testing::TempDir dir_;
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST_F(RealLshwAgent, RunPciScanAndList) {
  auto expected = realDevices();
  if (!expected) GTEST_SKIP() << expected.error().message();
  const std::string n = std::to_string(expected->size());

  auto scan = agent({"run", "pci", "scan"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_NE(scan.out.find("device_count: " + n + "\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("scan_time: "), std::string::npos) << scan.out;
  EXPECT_TRUE(std::regex_search(scan.out, std::regex("(^|\n)changes: [0-9]+\n"))) << scan.out;

  InventoryStore state(dir_.file("pci_state.json"), systemClock());
  ASSERT_TRUE(state.LoadState());
  EXPECT_EQ(state.GetDeviceCount(), expected->size()) << "the state file is written in the working directory";

  auto list = agent({"run", "pci", "list", "-p", "scan: \"true\""});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("device_count: " + n + "\n"), std::string::npos) << list.out;
  EXPECT_EQ(count(list.out, "identifier: "), expected->size()) << list.out;
  EXPECT_NE(list.out.find("Total PCI devices found: " + n + "\n"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace halvora::pci
