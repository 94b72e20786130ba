/*
 * Exercises the PCI inventory store: loading and saving its JSON state file, comparing a scan with
 * the inventory, and applying the blacklists. The usual path is DetectChanges on a scan, then
 * UpdateState with that scan and those changes. Detection leaves the state alone; the update
 * stores the devices, adds the changes to the pending ones and saves. Times come from a clock that
 * moves with each local time read, so the calls made before a check decide the times it expects.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "modules/pci/inventory_store.h"
#include "pci_test_util.h"
#include "support/test_support.h"

namespace halvora::pci {
namespace {

using testutil::device;
using testutil::identifiers;

// A clock whose local time moves one second per reading.
class TickingClock final : public Clock {
 public:
  // Reading the instant does not advance the count; localTime does. DetectChanges, UpdateState and
  // SetBaseline use up one tick each and AddToBlacklist none, so adding a call to a test can shift
  // the times that later lines expect.
  Instant now() override { return toInstant(TimePoint::fromUnix(1700000000 + ticks_, 0)); }
  bool sleepUntil(Instant, std::stop_token) override { return true; }
  TimePoint localTime() override { return TimePoint::fromUnix(1700000000 + ticks_++, 0, 3600); }

 private:
  int ticks_ = 0;
};

// A store in a temporary directory whose clock ticks one second per reading.
class InventoryStoreTest : public ::testing::Test {
 protected:
  InventoryStore manager(const std::string& path) { return InventoryStore(path, clock_); }
  std::string path() const { return dir_.file("state/pci_state.json"); }
  // The time returned by the clock's n-th local reading, counted from 0.
  TimePoint tick(int n) const { return TimePoint::fromUnix(1700000000 + n, 0, 3600); }

  testing::TempDir dir_;
  TickingClock clock_;
};

// Leaves out timestamps and device details, so that a whole list of changes, order included, can
// be compared at once.
std::vector<std::pair<std::string, std::string>> summary(const std::vector<PCIChange>& changes) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : changes) out.emplace_back(c.EventType, c.Device.GetIdentifier());
  return out;
}

TEST_F(InventoryStoreTest, MissingFileIsAnEmptyStateAndNothingIsWritten) {
  InventoryStore m = manager(path());
  ASSERT_TRUE(m.AddToBlacklist("x"));
  ::unlink(path().c_str());
  ASSERT_TRUE(m.LoadState());
  EXPECT_TRUE(m.GetState().Blacklist.empty()) << "deleting the file resets the local blacklist too";
  EXPECT_TRUE(m.GetState().Devices.empty());
  EXPECT_TRUE(m.GetLastScanTime().isZero());
  EXPECT_EQ(m.GetFingerprint(), "");
  struct stat st {};
  EXPECT_NE(::stat(path().c_str(), &st), 0);
}

TEST_F(InventoryStoreTest, UnreadableOrUnparsableFilesFailAndKeepMemory) {
  InventoryStore m = manager(path());
  ASSERT_TRUE(m.AddToBlacklist("kept"));

  struct Case {
    const char* content;
    const char* error;
  } cases[] = {
      {"", "failed to parse state file: unexpected end of JSON input"},
      {"{\"devices\": [", "failed to parse state file: unexpected end of JSON input"},
      {"{\"blacklist\": [\"a\"], \"fingerprint\": 7}",
       "failed to parse state file: cannot unmarshal number 7 into PCIState.fingerprint of type string"},
      {"{\"devices\": [{\"vendor_id\": 1}]}",
       "failed to parse state file: cannot unmarshal number 1 into PCIDevice.devices.vendor_id of type string"},
      {"[]", "failed to parse state file: "},
  };
  for (const auto& c : cases) {
    testing::writeFile(path(), c.content);
    auto s = m.LoadState();
    ASSERT_FALSE(s) << c.content;
    EXPECT_TRUE(s.error().message().starts_with(c.error)) << s.error().message();
    // The third content has a good blacklist before its bad fingerprint. Memory still holds kept
    // and not a, so a load that fails partway leaves nothing of the file in the state.
    EXPECT_EQ(m.GetState().Blacklist, (std::vector<std::string>{"kept"})) << c.content;
  }

  ::unlink(path().c_str());
  // A directory at the path exists but cannot be read as a file, so the load has to fail here and
  // not take it for a missing file with an empty state.
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  auto s = m.LoadState();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to read state file: ")) << s.error().message();
}

TEST_F(InventoryStoreTest, FileFormatIsIndentedJsonInFieldOrder) {
  InventoryStore m = manager(path());
  PCIDevice bridge = device("8086", "1237", "0000:00:00.0", "bridge");
  bridge.DeviceName = "Host bridge";
  bridge.Width = 32;
  bridge.Clock = 33000000;
  PCIDevice bare = device("1af4", "1041", "0000:00:03.0");
  bare.Capabilities = {"msix"};
  bare.DriverName = "virtio-pci";
  // Three clock readings shape the expected text: this update is at 23:13:20, the detection at
  // 23:13:21 and the second update at 23:13:22. So the bridge keeps first_seen at :20 and gets
  // last_seen :22, the new card has :22 for both, and the pending change carries :21.
  ASSERT_TRUE(m.UpdateState({bridge}, {}));
  ASSERT_TRUE(m.AddToBlacklist("x"));
  auto changes = m.DetectChanges({bridge, bare});

  ASSERT_TRUE(m.UpdateState({bridge, bare}, changes));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
  // Empty or zero fields, such as the bridge's driver_name or the card's width, are left out,
  // while an empty server list is written as [] and an unset time as year 1. The device inside the
  // pending change has unset times because it is the scan's record, taken before the update filled
  // them in. The fingerprint matches one made from the scan's own records, so those times have no
  // part in it.
  EXPECT_EQ(testing::readFileOrDie(path()),
            R"({
  "devices": [
    {
      "vendor_id": "8086",
      "device_id": "1237",
      "bus_location": "0000:00:00.0",
      "device_name": "Host bridge",
      "class": "bridge",
      "width": 32,
      "clock": 33000000,
      "first_seen": "2023-11-14T23:13:20+01:00",
      "last_seen": "2023-11-14T23:13:22+01:00"
    },
    {
      "vendor_id": "1af4",
      "device_id": "1041",
      "bus_location": "0000:00:03.0",
      "device_name": "Device 1041",
      "driver_name": "virtio-pci",
      "capabilities": [
        "msix"
      ],
      "first_seen": "2023-11-14T23:13:22+01:00",
      "last_seen": "2023-11-14T23:13:22+01:00"
    }
  ],
  "blacklist": [
    "x"
  ],
  "server_blacklist": [],
  "last_scan": "2023-11-14T23:13:22+01:00",
  "last_sync": "0001-01-01T00:00:00Z",
  "pending_changes": [
    {
      "event_type": "device_added",
      "device": {
        "vendor_id": "1af4",
        "device_id": "1041",
        "bus_location": "0000:00:03.0",
        "device_name": "Device 1041",
        "driver_name": "virtio-pci",
        "capabilities": [
          "msix"
        ],
        "first_seen": "0001-01-01T00:00:00Z",
        "last_seen": "0001-01-01T00:00:00Z"
      },
      "timestamp": "2023-11-14T23:13:21+01:00"
    }
  ],
  "fingerprint": ")" + *generateFingerprint({bridge, bare}) + R"("
})");
  EXPECT_NE(::stat((path() + ".tmp").c_str(), &st), 0) << "no temporary file is left behind";
}

TEST_F(InventoryStoreTest, SavedStateLoadsBackEqual) {
  InventoryStore a = manager(path());
  PCIDevice d = device("8086", "1237", "0000:00:00.0", "bridge");
  d.Clock = 4294967296000;  // beyond 32 bits
  d.Capabilities = {"pm", "msi"};
  ASSERT_TRUE(a.UpdateState({d, device("1", "2", "3")}, a.DetectChanges({d})));
  ASSERT_TRUE(a.AddToBlacklist("y"));

  // A second store starts with no memory of the first, so what it holds after loading came from
  // the file.
  InventoryStore b(path(), clock_);
  ASSERT_TRUE(b.LoadState());
  EXPECT_EQ(toValue(b.GetState()), toValue(a.GetState()));
  EXPECT_EQ(b.GetState().Devices[0].Clock, 4294967296000);
}

TEST_F(InventoryStoreTest, FirstScanAddsEveryNonBlacklistedDevice) {
  dir_.write("state/pci_state.json", R"({"server_blacklist": ["1af4:1042@0000:00:04.0"]})");
  InventoryStore m = manager(path());
  // Loading must come first: AddToBlacklist saves the state in memory, so calling it before the
  // load would overwrite the file and lose its server list.
  ASSERT_TRUE(m.LoadState());
  ASSERT_TRUE(m.AddToBlacklist("1af4:1043@0000:00:05.0"));
  std::vector<PCIDevice> scan = {device("8086", "1237", "0000:00:00.0"), device("1af4", "1042", "0000:00:04.0"),
                                 device("1af4", "1041", "0000:00:03.0"), device("1af4", "1043", "0000:00:05.0")};
  auto changes = m.DetectChanges(scan);
  EXPECT_EQ(summary(changes), (std::vector<std::pair<std::string, std::string>>{
                                  {"device_added", "8086:1237@0000:00:00.0"},
                                  {"device_added", "1af4:1041@0000:00:03.0"}}));
  EXPECT_EQ(changes[0].Timestamp, changes[1].Timestamp) << "one time for every change of a call";
  EXPECT_TRUE(m.GetPendingChanges().empty()) << "detection changes nothing";

  // The full scan goes in, blacklisted devices included; UpdateState filters them out itself, and
  // the fingerprint covers just the devices kept.
  ASSERT_TRUE(m.UpdateState(scan, changes));
  EXPECT_EQ(identifiers(m.GetState().Devices),
            (std::vector<std::string>{"8086:1237@0000:00:00.0", "1af4:1041@0000:00:03.0"}));
  EXPECT_EQ(m.GetPendingChanges().size(), 2u);
  EXPECT_EQ(m.GetFingerprint(), *generateFingerprint(m.GetState().Devices));
  EXPECT_EQ(m.GetState().ServerBlacklist, (std::vector<std::string>{"1af4:1042@0000:00:04.0"}))
      << "the server list from the file is kept";
}

TEST_F(InventoryStoreTest, BlacklistingRemovesAndWhitelistingAddsAgain) {
  InventoryStore m = manager(path());
  std::vector<PCIDevice> scan = {device("8086", "1237", "0000:00:00.0"), device("1af4", "1041", "0000:00:03.0")};
  ASSERT_TRUE(m.UpdateState(scan, m.DetectChanges(scan)));

  // Blacklisting leaves the stored devices as they are. The next detection finds the card in the
  // inventory but no longer allowed, and so reports a removal although the card is still in the
  // scan.
  ASSERT_TRUE(m.AddToBlacklist("1af4:1041@0000:00:03.0"));
  auto removed = m.DetectChanges(scan);
  EXPECT_EQ(summary(removed),
            (std::vector<std::pair<std::string, std::string>>{{"device_removed", "1af4:1041@0000:00:03.0"}}));
  ASSERT_TRUE(m.UpdateState(scan, removed));
  EXPECT_EQ(identifiers(m.GetState().Devices), (std::vector<std::string>{"8086:1237@0000:00:00.0"}));

  ASSERT_TRUE(m.RemoveFromBlacklist("1af4:1041@0000:00:03.0"));
  auto added = m.DetectChanges(scan);
  EXPECT_EQ(summary(added),
            (std::vector<std::pair<std::string, std::string>>{{"device_added", "1af4:1041@0000:00:03.0"}}));
  ASSERT_TRUE(m.UpdateState(scan, added));
  EXPECT_EQ(m.GetPendingChanges().size(), 4u) << "two initial additions, one removal, one addition";
  EXPECT_EQ(m.GetPendingChanges()[2].EventType, "device_removed");
}

TEST_F(InventoryStoreTest, AdditionsComeBeforeRemovalsAndDuplicatesCollapse) {
  InventoryStore m = manager(path());
  PCIDevice gone = device("1", "1", "a");
  gone.DeviceName = "as stored";
  ASSERT_TRUE(m.UpdateState({gone, device("2", "2", "b")}, {}));
  PCIDevice dup1 = device("3", "3", "c");
  PCIDevice dup2 = device("3", "3", "c");
  dup2.DeviceName = "later";
  // Records are matched by identifier, so 2:2@b, found in both lists, gives no event and the two
  // records of 3:3@c make one addition.
  auto changes = m.DetectChanges({dup1, device("2", "2", "b"), dup2, device("4", "4", "d")});
  EXPECT_EQ(summary(changes), (std::vector<std::pair<std::string, std::string>>{
                                  {"device_added", "3:3@c"}, {"device_added", "4:4@d"}, {"device_removed", "1:1@a"}}));
  EXPECT_EQ(changes[0].Device.DeviceName, "later") << "a later duplicate replaces the earlier one";
  EXPECT_EQ(changes[2].Device.DeviceName, "as stored") << "a removal reports the inventory's record";
}

TEST_F(InventoryStoreTest, FirstSeenSurvivesWhilePresentAndResetsOnReturn) {
  InventoryStore m = manager(path());
  PCIDevice a = device("1", "1", "a");
  PCIDevice b = device("2", "2", "b");
  // An update carries FirstSeen over from the inventory's record with the same identifier, or uses
  // its own time if there is none. Leaving b out at tick 1 drops its record, which is why its
  // return at tick 2 starts afresh.
  ASSERT_TRUE(m.UpdateState({a, b}, {}));  // tick 0
  ASSERT_TRUE(m.UpdateState({a}, {}));     // tick 1
  ASSERT_TRUE(m.UpdateState({a, b}, {}));  // tick 2
  const auto& devices = m.GetState().Devices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].FirstSeen, tick(0));
  EXPECT_EQ(devices[0].LastSeen, tick(2));
  EXPECT_EQ(devices[1].FirstSeen, tick(2)) << "a device that went away is new again";
  EXPECT_EQ(m.GetLastScanTime(), tick(2));
}

TEST_F(InventoryStoreTest, BaselineKeepsBlacklistedDevicesUntilTheNextUpdate) {
  InventoryStore m = manager(path());
  std::vector<PCIDevice> scan = {device("8086", "1237", "0000:00:00.0"), device("1af4", "1041", "0000:00:03.0")};
  ASSERT_TRUE(m.UpdateState(scan, m.DetectChanges(scan)));  // ticks 0, 1
  ASSERT_TRUE(m.AddToBlacklist("1af4:1041@0000:00:03.0"));
  // A baseline takes the scan as it is: it ignores the blacklist, empties the two pending
  // additions and restarts FirstSeen at tick 2, where an update would have kept tick 1.
  ASSERT_TRUE(m.SetBaseline(scan));  // tick 2

  EXPECT_EQ(identifiers(m.GetState().Devices), identifiers(scan));
  EXPECT_TRUE(m.GetPendingChanges().empty());
  EXPECT_EQ(m.GetFingerprint(), *generateFingerprint(scan));
  for (const auto& d : m.GetState().Devices) {
    EXPECT_EQ(d.FirstSeen, tick(2));
    EXPECT_EQ(d.LastSeen, tick(2));
  }
  EXPECT_EQ(summary(m.DetectChanges(scan)),
            (std::vector<std::pair<std::string, std::string>>{{"device_removed", "1af4:1041@0000:00:03.0"}}));
}

TEST_F(InventoryStoreTest, BlacklistCommandsAlwaysSave) {
  InventoryStore m = manager(path());
  ASSERT_TRUE(m.AddToBlacklist("a"));
  ASSERT_TRUE(m.AddToBlacklist("a"));
  EXPECT_EQ(m.GetState().Blacklist, (std::vector<std::string>{"a"}));

  const std::string before = testing::readFileOrDie(path());
  ::unlink(path().c_str());
  // With the file gone, its return proves that the call saves even though the list did not change.
  // The equal text also shows that blacklist calls move no time in the state.
  ASSERT_TRUE(m.RemoveFromBlacklist("absent"));
  EXPECT_EQ(testing::readFileOrDie(path()), before) << "removing an absent entry rewrites the same file";
}

TEST_F(InventoryStoreTest, SaveFailuresNameTheirStep) {
  testing::writeFile(dir_.file("file"), "");
  // A regular file stands where the state directory should be, so the first step already fails.
  InventoryStore underFile(dir_.file("file/pci_state.json"), clock_);
  auto s = underFile.SaveState();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to create state directory: ")) << s.error().message();

  ASSERT_EQ(::mkdir(dir_.file("dir").c_str(), 0755), 0);
  testing::writeFile(dir_.file("dir/inside"), "");
  // The parent directory exists and dir.tmp can be written, so the failure comes at the last step:
  // a file cannot be renamed over a directory.
  InventoryStore ontoDirectory(dir_.file("dir"), clock_);
  s = ontoDirectory.SaveState();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to rename state file: ")) << s.error().message();

  // The temporary name is the state path plus .tmp, and a directory of that name blocks the
  // writing before any rename is tried.
  ASSERT_EQ(::mkdir(dir_.file("x.json.tmp").c_str(), 0755), 0);
  testing::writeFile(dir_.file("x.json.tmp/inside"), "");
  InventoryStore blockedTemp(dir_.file("x.json"), clock_);
  s = blockedTemp.SaveState();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to write temporary state file: ")) << s.error().message();
}

}  // namespace
}  // namespace halvora::pci
