// The metrics submission job against a server in memory, and once against
// the development server.
#include "agent/metrics_submission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics_registry.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/fake_api.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CapturedOutput;
using testing::DevServer;
using testing::FakeApi;
using testing::TempDir;

// Settings and a metrics service of its own, against the given server or
// one in memory that takes every submission.
struct Submitter {
  // Members are destroyed in reverse order, so the service goes before the registry it was built
  // on, and the client before its settings.
  TempDir dir;
  MetricsRegistry registry;
  MetricsService metrics{registry};
  std::unique_ptr<SettingsService> settings;
  FakeApi fake;
  // Null unless an address was given; submit() picks the target by that.
  std::unique_ptr<ApiService> client;

  explicit Submitter(const std::string& key, const std::string& address = "", const std::string& protocol = "") {
    Config c;
    c.Server.Address = address;
    c.Server.Key = key;
    c.Server.Protocol = protocol;
    c.Id = "host-42";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
    if (!address.empty()) client = std::make_unique<ApiService>(*settings);
    // Accepts every submission by default; a test that wants a refusal replaces this handler
    // before it calls submit().
    fake.onMetrics = [](const AgentMetricsSubmission&) { return Status(); };
  }

  // Runs one submission and returns the log of that call alone, since the capture starts here and
  // ends with the function.
  std::string submit(const HostnameFn& hostname) {
    // The cast gives both arms of the conditional the interface type, so the reference binds to
    // the real client or the fake itself, without a copy.
    ApiInterface& api = client ? static_cast<ApiInterface&>(*client) : fake;
    CapturedOutput out;
    submitMetrics(*settings, api, metrics, hostname);
    return out.log();
  }
};

// Fixed answers in place of the machine's real host name, so the expected text is the same
// everywhere.
Result<std::string> named() { return std::string("web-7"); }
Result<std::string> unnamed() { return fail("uname failed"); }

// On the wire, in both encodings.
TEST(MetricsSubmission, SendsTheFamiliesWithHostIdentityInBothEncodings) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  // The server outlives both passes and keeps what it received, so the expected count grows: 1
  // after the first pass, 2 after the second.
  size_t stored = 0;
  for (const std::string protocol : {"json", ""}) {
    Submitter s("key-abc", server.url(), protocol);
    s.metrics.RecordClamAVScan("host-42", "web-7", "full", "completed");
    // These two records differ only in the action, so they become two samples of one family. With
    // the scan above, three records make the 2 families expected in the log.
    s.metrics.RecordPCIDeviceChange("host-42", "web-7", "added", "8086", "1533", "network");
    s.metrics.RecordPCIDeviceChange("host-42", "web-7", "removed", "8086", "1533", "network");

    const std::string log = s.submit(named);
    EXPECT_THAT(log, HasSubstr(" Submitting metrics to server\n"));
    EXPECT_THAT(log, HasSubstr(" Submitting 2 metric families to server\n"));
    EXPECT_THAT(log, HasSubstr(" Metrics submitted successfully\n"));

    auto submissions = server.stored("metrics");
    // Fatal on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(submissions.size(), ++stored) << protocol;
    const Value& body = submissions.back();
    EXPECT_EQ(*body.findString("host_id"), "host-42");
    EXPECT_EQ(*body.findString("hostname"), "web-7");
    EXPECT_EQ(*body.findString("auth_key"), "key-abc");
    const ValueList& families = body.find("metrics")->asList();
    // Guards the indexing below, which also pins the order: scans first, then PCI changes.
    ASSERT_EQ(families.size(), 2u);
    EXPECT_EQ(*families[0].findString("name"), "halvora_clamav_scans_total");
    EXPECT_EQ(*families[0].findString("type"), "counter");
    const Value& scan = families[0].find("samples")->asList().at(0);
    EXPECT_EQ(*scan.find("labels")->findString("scan_type"), "full");
    EXPECT_EQ(scan.find("value")->toDouble(), 1.0);
    EXPECT_EQ(*families[1].findString("name"), "halvora_pci_device_changes_total");
    EXPECT_EQ(families[1].find("samples")->asList().size(), 2u);
  }
}

// Neither an empty registry nor a failed host name lookup stops the job: the failure is logged,
// "unknown" takes the name's place, and the empty list is still sent.
TEST(MetricsSubmission, NothingCountedStillSubmitsAnEmptyListAndAnUnknownHost) {
  Submitter s("key-abc");
  const std::string log = s.submit(unnamed);
  EXPECT_THAT(log, HasSubstr(" Failed to get hostname: uname failed\n"));
  EXPECT_THAT(log, HasSubstr(" Submitting 0 metric families to server\n"));
  EXPECT_THAT(log, HasSubstr(" Metrics submitted successfully\n"));
  ASSERT_EQ(s.fake.metrics.size(), 1u);
  const AgentMetricsSubmission& sent = s.fake.metrics[0];
  EXPECT_EQ(sent.HostID, "host-42");
  EXPECT_EQ(sent.AuthKey, "key-abc");
  EXPECT_EQ(sent.Hostname, "unknown");
  EXPECT_TRUE(sent.Metrics.empty());
}

TEST(MetricsSubmission, WithoutKeyNothingIsSent) {
  Submitter s("");
  s.metrics.RecordClamAVScan("host-42", "web-7", "full", "completed");
  // Set only if the job calls the lookup; it must stay false, which shows that the missing key
  // ends the job before the host name is fetched.
  bool askedForHost = false;
  const std::string log = s.submit([&]() -> Result<std::string> {
    askedForHost = true;
    return std::string("web-7");
  });
  EXPECT_THAT(log, HasSubstr(" Submitting metrics to server\n"));
  EXPECT_THAT(log, HasSubstr(" Agent not registered, skipping metrics submission\n"));
  // The count line must be absent too, so the job ends before it announces any families.
  EXPECT_THAT(log, Not(HasSubstr("metric families")));
  EXPECT_FALSE(askedForHost);
  EXPECT_TRUE(s.fake.metrics.empty());
}

TEST(MetricsSubmission, RefusalsAreLogged) {
  for (const char* error : {"server reported failure when processing metrics: unknown host",
                            "expect status code 200 got 500 devserver status 500"}) {
    Submitter s("key-abc");
    // Capturing the pointer is enough, as it refers to a string literal that lives as long as the
    // program.
    s.fake.onMetrics = [error](const AgentMetricsSubmission&) { return Status(fail(error)); };
    std::string log = s.submit(named);
    EXPECT_THAT(log, HasSubstr(std::string(" Failed to submit metrics: ") + error + "\n"));
    EXPECT_THAT(log, Not(HasSubstr("Metrics submitted successfully")));
    // The fake records a submission even when its handler refuses it, so exactly one entry means
    // the job tried once and did not retry.
    EXPECT_EQ(s.fake.metrics.size(), 1u);
  }
}

}  // namespace
}  // namespace halvora
