/*
 * Checks how a parsed lshw tree becomes a list of PCI devices and what is printed on the way. JSON
 * text goes through parseLshwJson and then extractPCIDevices with the console captured. Some cases
 * use a single node with a few added fields, and one walks the whole machine from the fixtures.
 * The ID cleaning function is also tested by itself, since its results end up in identifiers and
 * names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lshw_fixtures.h"
#include "modules/pci/device_extraction.h"
#include "modules/pci/lshw_node.h"
#include "support/captured_output.h"

namespace halvora::pci {
namespace {

// Brackets are stripped from both ends, however many there are, and inner ones stay: Intel
// Corporation [8086] loses its last bracket but keeps the one before 8086. Lower-casing reaches
// beyond ASCII, as Ä becomes ä.
TEST(ParseHexID, TrimsBracketsAtTheEndsAndLowerCases) {
  struct Case {
    const char* text;
    const char* id;
  } cases[] = {
      {"[8086]", "8086"},
      {"[8086:1237]", "8086:1237"},
      {"[1AF4]", "1af4"},
      {"Intel Corporation [8086]", "intel corporation [8086"},
      {"[[Red Hat]] [1AF4]", "red hat]] [1af4"},
      {"][]", ""},
      {"", ""},
      {"ÄBC [1ÄF4]", "äbc [1äf4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseHexID(c.text), c.id) << c.text;
}

std::vector<PCIDevice> extract(const std::string& json, const TimePoint& now, std::string* console = nullptr) {
  auto root = parseLshwJson(json);
  EXPECT_TRUE(root) << root.error().message();
  std::vector<PCIDevice> devices;
  testing::CapturedOutput out;
  if (root) extractPCIDevices(devices, now, *root);
  if (console != nullptr) *console = out.console();
  return devices;
}

// nodeFields is pasted right after businfo, so it must be empty or begin with a comma. The empty
// device returned on failure keeps the code from indexing an empty list.
PCIDevice only(const std::string& nodeFields) {
  auto devices = extract(R"({"businfo":"pci@0000:00:02.0")" + nodeFields + "}", TimePoint::fromUnix(1));
  EXPECT_EQ(devices.size(), 1u) << nodeFields;
  return devices.empty() ? PCIDevice{} : devices[0];
}

TEST(ExtractPCIDevices, WalksTheTreeInPreOrderAndPrintsEachDevice) {
  const TimePoint now = TimePoint::fromUnix(1700000000, 5, 3600);
  std::string console;
  auto devices = extract(fixtures::kMachine, now, &console);

  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.GetIdentifier());
  // The first identifier keeps an odd bracket because its vendor text is trimmed at the ends only,
  // while the product text is cut at its colon, leaving 1237.
  EXPECT_EQ(ids, (std::vector<std::string>{"intel corporation [8086:1237@0000:00:00.0",
                                           "1af4:1041@0000:00:03.0", "8086:a36d@0000:00:14.0",
                                           "8086:15ef@0000:05:00.0", "8086:a348@0000:00:1f.3"}))
      << "the bridge first, then its children in order, the dock below the USB hub included";

  const PCIDevice& nic = devices[1];
  EXPECT_EQ(nic.DeviceName, "Ethernet controller");
  EXPECT_EQ(nic.DriverName, "virtio-pci");
  EXPECT_EQ(nic.Revision, "01");
  EXPECT_EQ(nic.Class, "network");
  EXPECT_EQ(nic.Width, 64);
  EXPECT_EQ(nic.Clock, 33000000);
  EXPECT_EQ(nic.Handle, "PCI:0000:00:03.0");
  // The names come out sorted, not in the fixture's order (msix, bus_master, cap_list), and
  // cap_list counts although its value is true and not a text.
  EXPECT_EQ(nic.Capabilities, (std::vector<std::string>{"bus_master", "cap_list", "msix"}));
  EXPECT_TRUE(nic.FirstSeen.isZero());
  EXPECT_EQ(nic.LastSeen, now);
  EXPECT_EQ(devices[2].Clock, 4294967296000);

  EXPECT_EQ(console,
            "Found PCI device: [intel corporation [8086:1237] class=bridge width=32 clock=33000000 driver= at "
            "0000:00:00.0\n"
            "Found PCI device: [1af4:1041] class=network width=64 clock=33000000 driver=virtio-pci caps=3 at "
            "0000:00:03.0\n"
            "Found PCI device: [8086:a36d] class=bus width=64 clock=4294967296000 driver=xhci_hcd at 0000:00:14.0\n"
            "Found PCI device: [8086:15ef] class=bridge width=0 clock=0 driver= at 0000:05:00.0\n"
            "Found PCI device: [8086:a348] class= width=0 clock=0 driver= at 0000:00:1f.3\n");
}

// With exactly one colon, the part after it is the ID. Two colons give an empty ID, and a text
// without a colon is taken whole, so even a product name in words can become the ID.
TEST(ExtractPCIDevices, DeviceIDFromTheProductText) {
  struct Case {
    const char* product;
    const char* deviceID;
  } cases[] = {
      {"[8086:1237]", "1237"},
      {"[10DE:1EB8]", "1eb8"},
      {"[8086:1237:0001]", ""},
      {"Virtio network device", "virtio network device"},
      {"[1237]", "1237"},
      {"", ""},
  };
  for (const auto& c : cases) {
    PCIDevice d = only(std::string(R"(,"product":")") + c.product + "\"");
    EXPECT_EQ(d.DeviceID, c.deviceID) << c.product;
  }
  EXPECT_EQ(only("").VendorID, "") << "no vendor text, no vendor";
}

TEST(ExtractPCIDevices, NamingFallsBackFromDescriptionToClassToIDs) {
  EXPECT_EQ(only(R"(,"description":"VGA compatible controller","class":"display")").DeviceName,
            "VGA compatible controller");
  // An empty description counts as none, and the class then gets a capital first letter.
  EXPECT_EQ(only(R"(,"description":"","class":"display")").DeviceName, "Display");
  EXPECT_EQ(only(R"(,"vendor":"[10DE]","product":"[10DE:1EB8]")").DeviceName, "PCI Device [10de:1eb8]");
  EXPECT_EQ(only("").DeviceName, "PCI Device [:]");
}

TEST(ExtractPCIDevices, DriverOnlyFromAConfigurationWithADriverEntry) {
  EXPECT_EQ(only(R"(,"configuration":{"latency":"0"})").DriverName, "");
  EXPECT_EQ(only(R"(,"configuration":{"driver":"nvme"})").DriverName, "nvme");

  std::string console;
  extract(R"({"businfo":"pci@0000:00:02.0","vendor":"[1B36]","product":"[1B36:0010]","class":"storage"})",
          TimePoint::fromUnix(1), &console);
  EXPECT_EQ(console, "Found PCI device: [1b36:0010] class=storage width=0 clock=0 driver= at 0000:00:02.0\n");
}

TEST(ExtractPCIDevices, IgnoresNonPCINodesAndAnEmptyBusLocation) {
  std::string console;
  // The usb root gives no device, but its children are still visited. PCI@0000:00:01.0 has the
  // same location as the one valid node, so a prefix match that ignored case would show up as a
  // second device.
  auto devices = extract(R"({"businfo":"usb@1","children":[{"businfo":"pci@"},{"businfo":"PCI@0000:00:01.0"},
      {"businfo":"scsi@0:0.0.0"},{"businfo":"pci@0000:00:01.0"}]})",
                         TimePoint::fromUnix(1), &console);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].BusLocation, "0000:00:01.0");
  EXPECT_EQ(console, "Found PCI device: [:] class= width=0 clock=0 driver= at 0000:00:01.0\n");
}

}  // namespace
}  // namespace halvora::pci
