/*
 * Covers the stored PCI state without a module or a file. The fingerprint tests show which
 * differences between two inventories change the digest and which do not. The remaining tests
 * check the list edits and lookups on PCIState, and that a PCIStateSnapshot no longer follows the
 * state it was taken from.
 */
#include <gtest/gtest.h>

#include "modules/pci/pci_state.h"
#include "pci_test_util.h"

namespace halvora::pci {
namespace {

using testutil::device;

// Unwraps the result so that digests can be compared as plain strings; a failure is recorded and
// gives an empty string.
std::string fingerprint(const std::vector<PCIDevice>& devices) {
  auto f = generateFingerprint(devices);
  EXPECT_TRUE(f);
  return f ? *f : "";
}

TEST(Fingerprint, KnownDigests) {
  // An empty inventory still has a digest and is not an error.
  EXPECT_EQ(fingerprint({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // sha256("a:b@1c:d@2"): identifiers sorted, concatenated without separator.
  EXPECT_EQ(fingerprint({device("c", "d", "2"), device("a", "b", "1")}),
            "20e2bafb0fffad170674c7b532887325bdcae7a0972bab09f819befd6d6d44a6");
}

TEST(Fingerprint, DependsOnIdentifiersOnly) {
  std::vector<PCIDevice> devices = {device("8086", "1237", "0000:00:00.0"), device("1af4", "1041", "0000:00:03.0"),
                                    device("1af4", "1042", "0000:00:04.0")};
  const std::string base = fingerprint(devices);
  // 64 hex characters are the 256 bits of a SHA-256 digest.
  EXPECT_EQ(base.size(), 64u);

  std::vector<PCIDevice> reordered = {devices[2], devices[0], devices[1]};
  EXPECT_EQ(fingerprint(reordered), base);

  // None of these fields is part of the identifier, so a new driver or a later sighting does not
  // look like a hardware change.
  std::vector<PCIDevice> cosmetic = devices;
  cosmetic[1].DriverName = "virtio-pci";
  cosmetic[1].DeviceName = "Other name";
  cosmetic[1].Capabilities = {"msix"};
  cosmetic[1].LastSeen = TimePoint::fromUnix(99);
  EXPECT_EQ(fingerprint(cosmetic), base);

  // The bus location is part of the identifier, so the same card in another slot changes the
  // digest.
  std::vector<PCIDevice> moved = devices;
  moved[1].BusLocation = "0000:00:05.0";
  EXPECT_NE(fingerprint(moved), base);

  std::vector<PCIDevice> duplicated = devices;
  duplicated.push_back(devices[0]);
  EXPECT_NE(fingerprint(duplicated), base) << "duplicates count as often as they occur";
}

TEST(PCIStateLists, BlacklistEditsAndLookups) {
  PCIState s;
  s.ServerBlacklist = {"1af4:1041@0000:00:03.0"};
  s.AddToBlacklist("8086:1237@0000:00:00.0");
  // The repeated add leaves one entry, and the entries keep the order in which they were added.
  s.AddToBlacklist("8086:1237@0000:00:00.0");
  s.AddToBlacklist("b");
  EXPECT_EQ(s.Blacklist, (std::vector<std::string>{"8086:1237@0000:00:00.0", "b"}));

  EXPECT_TRUE(s.IsBlacklisted(device("1af4", "1041", "0000:00:03.0")));
  EXPECT_TRUE(s.IsBlacklisted(device("8086", "1237", "0000:00:00.0")));
  // Only the function number differs, .1 against .0; the whole identifier has to match.
  EXPECT_FALSE(s.IsBlacklisted(device("8086", "1237", "0000:00:00.1")));
  EXPECT_FALSE(s.IsBlacklisted(device("1AF4", "1041", "0000:00:03.0"))) << "comparison is case-sensitive";

  s.RemoveFromBlacklist("1af4:1041@0000:00:03.0");
  EXPECT_EQ(s.ServerBlacklist.size(), 1u) << "the server list is never edited";
  // Set directly, because AddToBlacklist would not store "a" twice.
  s.Blacklist = {"a", "b", "a", "c"};
  s.RemoveFromBlacklist("a");
  EXPECT_EQ(s.Blacklist, (std::vector<std::string>{"b", "a", "c"})) << "only the first equal entry goes";

  s.Devices = {device("1", "1", "x"), device("2", "2", "y")};
  // Renamed before the equal device is appended, so the name shows which of the two FindDevice
  // returned. An unknown identifier gives a null pointer.
  s.Devices[1].DeviceName = "first";
  s.Devices.push_back(device("2", "2", "y"));
  ASSERT_NE(s.FindDevice("2:2@y"), nullptr);
  EXPECT_EQ(s.FindDevice("2:2@y")->DeviceName, "first");
  EXPECT_EQ(s.FindDevice("3:3@z"), nullptr);
}

TEST(PCIStateSnapshot, IsADetachedCopy) {
  PCIState s;
  s.Devices = {device("1", "1", "x")};
  s.Blacklist = {"a"};
  s.Fingerprint = "f";
  PCIStateSnapshot snap = PCIStateSnapshot::of(s);
  // Changing the source after the copy would show up in the snapshot if the two shared their
  // lists.
  s.Devices.clear();
  s.Blacklist.push_back("b");
  EXPECT_EQ(snap.Devices.size(), 1u);
  EXPECT_EQ(snap.Blacklist, (std::vector<std::string>{"a"}));
  EXPECT_EQ(snap.Fingerprint, "f");
}

}  // namespace
}  // namespace halvora::pci
