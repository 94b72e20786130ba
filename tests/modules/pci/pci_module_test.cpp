/*
 * Drives PCIModule from outside, through its command table, its data collection and its
 * desired-state calls. The fixture gives the module a scripted scanner, a temporary state file, a
 * fake clock and a metrics callback that records changes. A typical test sets the scanner's
 * devices, runs commands, then reads the result back through "status", the recorded changes or the
 * file. State carries over between commands within a test, so the order of calls matters there,
 * while each test gets a fresh fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "modules/fake_metrics.h"
#include "modules/pci/pci_module.h"
#include "pci_test_util.h"
#include "support/fake_clock.h"
#include "support/test_support.h"

namespace halvora::pci {
namespace {

using testutil::device;

// A scanner that returns what the test sets, and counts its scans.
struct ListerControl {
  // Guards devices, which set() may replace while another thread scans. The scan counter is atomic
  // instead, so it can be read without the lock.
  std::mutex mu;
  bool canScan = true;
  // Holds either a device list or a failure; tests assign fail(...) directly to make the next
  // scans return that error.
  Result<std::vector<PCIDevice>> devices = std::vector<PCIDevice>{};
  std::atomic<int> scans{0};

  void set(std::vector<PCIDevice> d) {
    std::lock_guard l(mu);
    devices = std::move(d);
  }
};

// The module takes ownership of the lister, so the adjustable state sits in a shared ListerControl
// that the test can still reach afterwards.
class FakeLister : public DeviceLister {
 public:
  explicit FakeLister(std::shared_ptr<ListerControl> c) : c_(std::move(c)) {}
  bool CanScan() override { return c_->canScan; }
  Result<std::vector<PCIDevice>> ScanPCIDevices() override {
    // Counted before the result is known, so failed scans count as well.
    ++c_->scans;
    std::lock_guard l(c_->mu);
    return c_->devices;
  }

 private:
  std::shared_ptr<ListerControl> c_;
};

// The fields follow the argument order of the pciChange callback, and the defaulted comparison
// lets whole vectors be compared in one check.
struct RecordedChange {
  std::string hostID, hostname, eventType, vendorID, deviceID, deviceClass;
  bool operator==(const RecordedChange&) const = default;
};

class PCIModuleTest : public ::testing::Test {
 protected:
  // The members declared further down are already built when this body runs, so the callbacks may
  // capture this and the module can receive pointers to them.
  PCIModuleTest() {
    metrics_.pciChange = [this](const std::string& a, const std::string& b, const std::string& c,
                                const std::string& d, const std::string& e, const std::string& f) {
      // Scans started from several threads may report changes at the same time, so the vector
      // needs a lock.
      std::lock_guard l(recordedMu_);
      recorded_.push_back({a, b, c, d, e, f});
    };
    ModuleContext context;
    // Reads hostname_ at each call rather than once, so a test can turn the host name into a
    // failure after the module exists.
    context.hostname = [this]() -> Result<std::string> { return hostname_; };
    context.metrics = &metrics_;
    context.clock = &clock_;
    module_ = std::make_unique<PCIModule>(context, std::make_unique<FakeLister>(scanner_), statePath());
  }

  std::string statePath() const { return dir_.file("pci_state.json"); }
  bool stateFileExists() const { return ::access(statePath().c_str(), F_OK) == 0; }

  // Looks the command up in a freshly fetched table and returns its result untouched, for tests
  // that expect an error. The lookup uses at(), so a misspelled command name throws.
  Result<Value> run(const std::string& command, const ValueMap& args = {}) {
    auto table = module_->GetCommands();
    EXPECT_TRUE(table.has_value());
    return table->at(command)(args);
  }
  // For commands that must succeed. A failure is recorded without stopping the test, and the
  // caller then gets an empty Value.
  Value ok(const std::string& command, const ValueMap& args = {}) {
    auto r = run(command, args);
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    return r ? *r : Value();
  }

  // Members are destroyed in reverse order: module_ goes first, while the clock, metrics and
  // directory it uses still exist. Keep it last when adding members.
  testing::TempDir dir_;
  testing::FakeClock clock_{TimePoint::fromUnix(1781596222, 0, 3600)};
  std::shared_ptr<ListerControl> scanner_ = std::make_shared<ListerControl>();
  Result<std::string> hostname_ = std::string("node-7");
  testing::FakeMetrics metrics_;
  std::mutex recordedMu_;
  std::vector<RecordedChange> recorded_;
  std::unique_ptr<PCIModule> module_;
};

// A small host with three distinct identifiers, such as 8086:1237@0000:00:00.0. The third device
// has no class on purpose, which shows up as "Unknown" in the recorded changes.
const std::vector<PCIDevice> kHost = {device("8086", "1237", "0000:00:00.0", "bridge"),
                                      device("1af4", "1041", "0000:00:03.0", "network"),
                                      device("1af4", "1042", "0000:00:04.0")};

// Returns -1 for a missing or non-integer entry. The counts compared here are never expected to be
// negative, so such an entry fails the check instead of crashing the test.
int64_t intAt(const Value& v, const char* key) {
  const Value* e = v.find(key);
  EXPECT_NE(e, nullptr) << key;
  EXPECT_TRUE(e != nullptr && e->isInt()) << key;
  return e != nullptr && e->isInt() ? e->asInt() : -1;
}

// Keeps the iteration order of the map. The expected lists are written alphabetically, so the
// comparisons rely on the map being ordered by key.
std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, e] : v.asMap()) keys.push_back(k);
  return keys;
}

TEST_F(PCIModuleTest, NameAndCanRunFollowTheScanner) {
  EXPECT_EQ(module_->GetName(), "pci");
  EXPECT_TRUE(module_->CanRun());
  // The module was built while scanning was possible, so the changed answers show that it asks the
  // lister again instead of caching.
  scanner_->canScan = false;
  EXPECT_FALSE(module_->CanRun());
  Value status = ok("status");
  ASSERT_NE(status.find("scanner_available"), nullptr);
  EXPECT_EQ(*status.find("scanner_available"), Value(false));
  EXPECT_EQ(keysOf(status), (std::vector<std::string>{"blacklist_count", "device_count", "fingerprint", "last_scan",
                                                      "last_sync", "pending_changes", "scanner_available",
                                                      "server_blacklist_count"}));
  EXPECT_FALSE(stateFileExists()) << "status only reads";
}

TEST_F(PCIModuleTest, CollectionReportsTheInventoryWithoutDetectingChanges) {
  // The server entry matches kHost[2], while the local entry "b" matches no device, so only the
  // server list removes something here.
  testing::writeFile(statePath(), R"({"server_blacklist": ["1af4:1042@0000:00:04.0"], "blacklist": ["b"]})");
  PCIDevice full = kHost[0];
  full.DriverName = "";
  full.Width = 32;
  full.Clock = 33000000;
  full.Capabilities = {"pm"};
  scanner_->set({full, kHost[1], kHost[2]});

  ValueMap data = module_->CollectModuleData();
  Value v(data);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"blacklist", "device_count", "devices", "fingerprint", "last_scan",
                                                 "last_sync", "server_blacklist"}));
  EXPECT_EQ(intAt(v, "device_count"), 2) << "the server-blacklisted device is dropped";
  EXPECT_EQ(*v.find("blacklist"), Value::strings({"b"}));
  EXPECT_EQ(*v.find("server_blacklist"), Value::strings({"1af4:1042@0000:00:04.0"}));
  EXPECT_TRUE(v.find("last_scan")->isTime());
  EXPECT_TRUE(v.find("last_sync")->asTime().isZero());
  // The digest covers the two devices that remain after filtering, not the three that were
  // scanned.
  EXPECT_EQ(v.find("fingerprint")->asString(), *generateFingerprint({full, kHost[1]}));

  // The helper leaves most of these fields unset for a device, and an empty driver_name is still
  // written as a key.
  const Value& first = v.find("devices")->asList().at(0);
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"bus_location", "capabilities", "clock", "device_class",
                                                     "device_id", "device_name", "driver_name", "first_seen",
                                                     "handle", "last_seen", "revision", "vendor_id", "width"}));
  EXPECT_EQ(*first.find("device_class"), Value("bridge"));
  EXPECT_EQ(*first.find("driver_name"), Value(""));
  EXPECT_EQ(*first.find("width"), Value(32));
  EXPECT_EQ(first.find("width")->intWidth(), IntWidth::Auto);
  EXPECT_EQ(first.find("clock")->asInt(), 33000000);
  EXPECT_EQ(first.find("clock")->intWidth(), IntWidth::W64) << "clock is a declared 64-bit integer";
  EXPECT_EQ(*first.find("capabilities"), Value::strings({"pm"}));
  EXPECT_FALSE(first.find("first_seen")->asTime().isZero());
  EXPECT_TRUE(toJson(v));

  // Unlike "scan", collection reports new devices to neither the metrics nor the pending changes.
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(intAt(ok("status"), "pending_changes"), 0);
}

// Collection has no error return, so a failure becomes a map whose single key is "error". Three
// failures are tried in turn: the scan, the parsing of the state file and the reading of it.
TEST_F(PCIModuleTest, CollectionFailuresBecomeAnErrorEntry) {
  scanner_->devices = fail("lshw failed: exit status 1, stderr: boom");
  EXPECT_EQ(Value(module_->CollectModuleData()),
            Value(ValueMap{{"error", Value("Failed to scan PCI devices: lshw failed: exit status 1, stderr: boom")}}));
  EXPECT_FALSE(stateFileExists());

  testing::writeFile(statePath(), "{");
  EXPECT_EQ(Value(module_->CollectModuleData()),
            Value(ValueMap{{"error", Value("Failed to load state: failed to parse state file: unexpected end of JSON "
                                           "input")}}));
  // The one scan is the failing one at the start; the state is loaded before the scanner is asked.
  EXPECT_EQ(scanner_->scans, 1) << "no scan after a failed load";

  ::unlink(statePath().c_str());
  // A directory under the file's name cannot be read as a file, which gives a read error even when
  // the tests run as root.
  ASSERT_EQ(::mkdir(statePath().c_str(), 0755), 0);
  testing::writeFile(statePath() + "/x", "");
  scanner_->set(kHost);
  auto data = module_->CollectModuleData();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_TRUE(data.at("error").asString().starts_with("Failed to load state: failed to read state file: "));
}

TEST_F(PCIModuleTest, FirstScanCountsEveryDeviceInTheMetrics) {
  testing::writeFile(statePath(), R"({"server_blacklist": ["1af4:1041@0000:00:03.0"]})");
  scanner_->set(kHost);
  Value result = ok("scan");
  EXPECT_EQ(keysOf(result), (std::vector<std::string>{"changes", "device_count", "scan_time"}));
  // device_count is taken before filtering and changes after it: three devices are found, one is
  // on the server list, and two are reported as added.
  EXPECT_EQ(intAt(result, "device_count"), 3) << "blacklisted devices count as found";
  EXPECT_EQ(intAt(result, "changes"), 2);
  EXPECT_TRUE(result.find("scan_time")->isTime());
  EXPECT_EQ(recorded_, (std::vector<RecordedChange>{{"", "node-7", "device_added", "8086", "1237", "bridge"},
                                                    {"", "node-7", "device_added", "1af4", "1042", "Unknown"}}));

  Value status = ok("status");
  EXPECT_EQ(intAt(status, "pending_changes"), 2);
  EXPECT_EQ(intAt(status, "device_count"), 2);
  EXPECT_EQ(intAt(status, "server_blacklist_count"), 1);

  recorded_.clear();
  // The first scan stored its devices, so scanning the same host again finds no difference.
  EXPECT_EQ(intAt(ok("scan"), "changes"), 0);
  EXPECT_TRUE(recorded_.empty());

  // Only the first device is left. The 1041 device was filtered out and never stored, so just the
  // 1042 device counts as removed.
  scanner_->set({kHost[0]});
  hostname_ = fail("uname: no host name");
  EXPECT_EQ(intAt(ok("scan"), "changes"), 1);
  EXPECT_EQ(recorded_, (std::vector<RecordedChange>{{"", "", "device_removed", "1af4", "1042", "Unknown"}}))
      << "a host name that cannot be read is empty, and the change still counts";
  // Two additions from the first scan plus one removal; pending changes add up over scans.
  EXPECT_EQ(intAt(ok("status"), "pending_changes"), 3);
}

TEST_F(PCIModuleTest, ScanAndBaselineFailuresLeaveTheFileAlone) {
  scanner_->devices = fail("lshw command not found: exec: \"lshw\": executable file not found in $PATH");
  for (const char* command : {"scan", "baseline"}) {
    auto r = run(command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to scan PCI devices: lshw command not found: exec: \"lshw\": executable file not found in "
              "$PATH");
  }
  // With scan set to "true", "list" goes to the scanner and passes on the same failure.
  auto listed = run("list", {{"scan", Value("true")}});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with("failed to scan PCI devices: "));
  EXPECT_FALSE(stateFileExists());

  // The scanner still fails at this point, so getting the load error from "scan" and "baseline"
  // shows that loading comes first.
  testing::writeFile(statePath(), "nonsense");
  for (const char* command : {"scan", "baseline", "status", "list"}) {
    auto r = run(command);
    ASSERT_FALSE(r) << command;
    EXPECT_TRUE(r.error().message().starts_with("failed to load state: failed to parse state file: ")) << command;
  }
  // Content that cannot be parsed is left as it was, not replaced by an empty state.
  EXPECT_EQ(testing::readFileOrDie(statePath()), "nonsense");
}

TEST_F(PCIModuleTest, BaselineResetsPendingChanges) {
  scanner_->set(kHost);
  ok("scan");
  // Blacklisted after the scan, so the device is already stored when the baseline is taken.
  ok("blacklist", {{"device_id", Value("8086:1237@0000:00:00.0")}});
  Value result = ok("baseline");
  EXPECT_EQ(keysOf(result), (std::vector<std::string>{"baseline_devices", "baseline_time"}));
  EXPECT_EQ(intAt(result, "baseline_devices"), 3);
  Value status = ok("status");
  EXPECT_EQ(intAt(status, "pending_changes"), 0);
  EXPECT_EQ(intAt(status, "device_count"), 3) << "the baseline keeps blacklisted devices";
  recorded_.clear();
  // The baseline holds all three devices, but the scan drops the blacklisted one before comparing.
  // Three stored against two scanned gives one removal, although the hardware did not change.
  EXPECT_EQ(intAt(ok("scan"), "changes"), 1);
  ASSERT_EQ(recorded_.size(), 1u);
  EXPECT_EQ(recorded_[0].eventType, "device_removed");
}

// A missing device_id and one of the wrong type give different messages, and a null value counts
// as the wrong type. Both commands refuse the call before any state file is written.
TEST_F(PCIModuleTest, BlacklistArguments) {
  struct Case {
    ValueMap args;
    const char* error;
  } cases[] = {
      {{}, "device_id parameter is required"},
      {{{"id", Value("x")}}, "device_id parameter is required"},
      {{{"device_id", Value(42)}}, "device_id must be a string"},
      {{{"device_id", Value()}}, "device_id must be a string"},
      {{{"device_id", Value(true)}}, "device_id must be a string"},
  };
  for (const char* command : {"blacklist", "whitelist"}) {
    for (const auto& c : cases) {
      auto r = run(command, c.args);
      ASSERT_FALSE(r) << command;
      EXPECT_EQ(r.error().message(), c.error) << command;
    }
  }
  EXPECT_FALSE(stateFileExists());
}

TEST_F(PCIModuleTest, BlacklistAndWhitelistEditOnlyTheLocalList) {
  testing::writeFile(statePath(), R"({"server_blacklist": ["s"]})");
  // The ID is not checked for the vendor:device@bus form; any string is stored as given.
  EXPECT_EQ(ok("blacklist", {{"device_id", Value("Not An ID")}}),
            Value(ValueMap{{"blacklisted_device", Value("Not An ID")}, {"action", Value("added_to_blacklist")}}));
  // Adding the same ID twice succeeds but keeps one entry.
  ok("blacklist", {{"device_id", Value("Not An ID")}});
  EXPECT_EQ(intAt(ok("status"), "blacklist_count"), 1);

  // "s" is only on the server list, so the command reports success while both counts stay as they
  // were.
  EXPECT_EQ(ok("whitelist", {{"device_id", Value("s")}}),
            Value(ValueMap{{"whitelisted_device", Value("s")}, {"action", Value("removed_from_blacklist")}}));
  Value status = ok("status");
  EXPECT_EQ(intAt(status, "server_blacklist_count"), 1);
  EXPECT_EQ(intAt(status, "blacklist_count"), 1);
  ok("whitelist", {{"device_id", Value("Not An ID")}});
  EXPECT_EQ(intAt(ok("status"), "blacklist_count"), 0);
}

TEST_F(PCIModuleTest, ListScansOnlyForATrueString) {
  scanner_->set(kHost);
  ok("blacklist", {{"device_id", Value("1af4:1042@0000:00:04.0")}});
  (void)module_->CollectModuleData();
  ASSERT_EQ(scanner_->scans, 1);
  // The scanner now has four devices against two stored ones, so the count in each result tells
  // where "list" got its data.
  scanner_->set({kHost[0], kHost[1], kHost[2], device("10de", "1eb8", "0000:01:00.0")});

  // Only the strings 1, t, T, TRUE, true and True ask for a scan. A real boolean true does not,
  // and other spellings mean no scan rather than an error.
  struct Case {
    std::optional<Value> scan;
    bool scans;
  } cases[] = {
      {std::nullopt, false},   {Value(true), false},    {Value(1), false},       {Value("yes"), false},
      {Value("0"), false},     {Value("false"), false}, {Value("TRUE "), false}, {Value("tRUE"), false},
      {Value("1"), true},      {Value("t"), true},      {Value("T"), true},      {Value("TRUE"), true},
      {Value("true"), true},   {Value("True"), true},
  };
  for (const auto& c : cases) {
    ValueMap args;
    if (c.scan) args["scan"] = *c.scan;
    // Compares the counter before and after, since earlier cases in the loop have already raised
    // it.
    const int before = scanner_->scans;
    Value result = ok("list", args);
    const std::string label = c.scan ? toJson(*c.scan).value_or("?") : "absent";
    EXPECT_EQ(scanner_->scans - before, c.scans ? 1 : 0) << label;
    EXPECT_EQ(intAt(result, "device_count"), c.scans ? 4 : 2) << label;
    EXPECT_EQ(result.find("devices")->asList().size(), c.scans ? 4u : 2u) << label;
  }

  Value fresh = ok("list", {{"scan", Value("true")}});
  // Index 2 is the blacklisted kHost[2]. It has no class, and its entry has no device_class key.
  const Value& entry = fresh.find("devices")->asList().at(2);
  EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"bus_location", "device_id", "device_name", "driver_name",
                                                     "first_seen", "identifier", "last_seen", "vendor_id"}));
  EXPECT_EQ(*entry.find("identifier"), Value("1af4:1042@0000:00:04.0")) << "a forced scan is not filtered";
  // The time is zero because a forced scan is returned as scanned, without the times kept in the
  // state.
  EXPECT_TRUE(entry.find("first_seen")->asTime().isZero());
  EXPECT_EQ(intAt(ok("status"), "device_count"), 2) << "a forced scan is not stored";

  // The stored devices got their first_seen during the collection above.
  Value stored = ok("list");
  EXPECT_FALSE(stored.find("devices")->asList().at(0).find("first_seen")->asTime().isZero());
}

TEST_F(PCIModuleTest, CurrentStateIsASnapshotRecord) {
  scanner_->set(kHost);
  ok("scan");
  auto state = module_->GetCurrentState();
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->isRecord());
  EXPECT_EQ(state->asRecord().type().name, "PCIStateSnapshot");
  PCIStateSnapshot snap;
  // Converting the record back into the struct shows that the snapshot survives the trip through
  // Value.
  ASSERT_TRUE(fromValue(*state, snap));
  EXPECT_EQ(snap.Devices.size(), 3u);
  EXPECT_EQ(snap.PendingChanges.size(), 3u);
  EXPECT_TRUE(module_->ValidateDesiredState(*state));

  auto text = toJson(*state);
  ASSERT_TRUE(text);
  // Pins the order of the keys and the compact form of the text, as well as the field names.
  EXPECT_TRUE(text->starts_with(R"({"devices":[{"vendor_id":"8086")")) << *text;
  EXPECT_NE(text->find(R"("pending_changes":[{"event_type":"device_added")"), std::string::npos);

  // Valid JSON of the wrong shape is reported as a parse failure too.
  testing::writeFile(statePath(), "{\"devices\": 3}");
  auto broken = module_->GetCurrentState();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("failed to load state: failed to parse state file: "));
}

// The answer has two layers: an outer result that fails for a state of the wrong kind, and an
// optional result inside. A null state succeeds with nothing to do. An object is accepted as input
// but answered with success false and a message, since no actions are supported.
TEST_F(PCIModuleTest, ReconciliationAnswers) {
  auto null = module_->ReconcileToDesiredState(Value());
  ASSERT_TRUE(null && null->has_value());
  EXPECT_EQ(toJson(toValue(**null)).value(), R"({"moduleName":"pci","changesApplied":null,"success":true})");

  auto empty = module_->ReconcileToDesiredState(Value(ValueMap{}));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(toJson(toValue(**empty)).value(),
            R"({"moduleName":"pci","changesApplied":null,"success":false,)"
            R"("errorMessage":"PCI module does not currently support reconciliation actions"})");

  // A snapshot record counts as an object, so it gets the same answer as a map.
  auto snapshot = module_->ReconcileToDesiredState(toValue(PCIStateSnapshot{}));
  ASSERT_TRUE(snapshot && snapshot->has_value());
  EXPECT_FALSE((*snapshot)->Success);

  // A PCIState record is refused although a PCIStateSnapshot is accepted, so the check looks at
  // the record's type. Validation and reconciliation have to give the same message.
  for (const Value& bad : {Value(ValueList{}), Value("x"), Value(1), Value(true), toValue(PCIState{})}) {
    auto v = module_->ValidateDesiredState(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "desired state for pci module must be nil or an object");
    auto r = module_->ReconcileToDesiredState(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "desired state for pci module must be nil or an object");
  }
  EXPECT_TRUE(module_->ValidateDesiredState(Value()));
  EXPECT_TRUE(module_->ValidateDesiredState(Value(ValueMap{{"devices", Value(ValueList{})}})));
  EXPECT_FALSE(stateFileExists());
}

// Four threads each add 15 distinct IDs, so 60 must remain. If two commands could load the same
// state and save one after the other, the later save would drop the earlier ID and the count would
// fall short.
TEST_F(PCIModuleTest, ConcurrentOperationsLoseNoUpdate) {
  scanner_->set(kHost);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      auto table = module_->GetCommands();
      for (int i = 0; i < kPerThread; ++i) {
        auto r = table->at("blacklist")({{"device_id", Value("t" + std::to_string(t) + "-" + std::to_string(i))}});
        EXPECT_TRUE(r);
        // True for i = 0, 5 and 10, which mixes three scans and three collections per thread into
        // the edits. The scan must stay ahead of the collection: collection stores devices without
        // recording changes, so if it ran first the final count could miss the three additions.
        if (i % 5 == 0) {
          EXPECT_TRUE(table->at("scan")({}));
          (void)module_->CollectModuleData();
        }
      }
    });
  }
  // Joining first makes sure the last edits are finished before the totals are read.
  for (auto& th : threads) th.join();
  Value status = ok("status");
  EXPECT_EQ(intAt(status, "blacklist_count"), kThreads * kPerThread);
  EXPECT_EQ(intAt(status, "pending_changes"), 3) << "only the first scan saw the devices as new";
}

}  // namespace
}  // namespace halvora::pci
