// The metrics submission job against the development server.
#include "agent/metrics_submission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics_registry.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DevServer;
using testing::TempDir;

// Settings, client and a metrics service of its own against one server.
struct Submitter {
  TempDir dir;
  MetricsRegistry registry;
  MetricsService metrics{registry};
  std::unique_ptr<SettingsService> settings;
  std::unique_ptr<ApiService> api;

  Submitter(const std::string& address, const std::string& key, const std::string& protocol = "") {
    Config c;
    c.Server.Address = address;
    c.Server.Key = key;
    c.Server.Protocol = protocol;
    c.Id = "host-42";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
    api = std::make_unique<ApiService>(*settings);
  }

  std::string submit(const HostnameFn& hostname) {
    ::testing::internal::CaptureStderr();
    submitMetrics(*settings, *api, metrics, hostname);
    return ::testing::internal::GetCapturedStderr();
  }
};

Result<std::string> named() { return std::string("web-7"); }
Result<std::string> unnamed() { return fail("uname failed"); }

TEST(MetricsSubmission, SendsTheFamiliesWithHostIdentityInBothEncodings) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  size_t stored = 0;
  for (const std::string protocol : {"json", ""}) {
    Submitter s(server.url(), "key-abc", protocol);
    s.metrics.RecordClamAVScan("host-42", "web-7", "full", "completed");
    s.metrics.RecordPCIDeviceChange("host-42", "web-7", "added", "8086", "1533", "network");
    s.metrics.RecordPCIDeviceChange("host-42", "web-7", "removed", "8086", "1533", "network");

    const std::string log = s.submit(named);
    EXPECT_THAT(log, HasSubstr(" Submitting metrics to server\n"));
    EXPECT_THAT(log, HasSubstr(" Submitting 2 metric families to server\n"));
    EXPECT_THAT(log, HasSubstr(" Metrics submitted successfully\n"));

    auto submissions = server.stored("metrics");
    ASSERT_EQ(submissions.size(), ++stored) << protocol;
    const Value& body = submissions.back();
    EXPECT_EQ(*body.findString("host_id"), "host-42");
    EXPECT_EQ(*body.findString("hostname"), "web-7");
    EXPECT_EQ(*body.findString("auth_key"), "key-abc");
    const ValueList& families = body.find("metrics")->asList();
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

TEST(MetricsSubmission, NothingCountedStillSubmitsAnEmptyListAndAnUnknownHost) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  Submitter s(server.url(), "key-abc", "json");
  const std::string log = s.submit(unnamed);
  EXPECT_THAT(log, HasSubstr(" Failed to get hostname: uname failed\n"));
  EXPECT_THAT(log, HasSubstr(" Submitting 0 metric families to server\n"));
  EXPECT_THAT(log, HasSubstr(" Metrics submitted successfully\n"));
  auto submissions = server.stored("metrics");
  ASSERT_EQ(submissions.size(), 1u);
  EXPECT_EQ(*submissions[0].findString("hostname"), "unknown");
  EXPECT_EQ(*submissions[0].find("metrics"), Value(ValueList{}));
}

TEST(MetricsSubmission, WithoutKeyNothingIsSent) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  Submitter s(server.url(), "");
  s.metrics.RecordClamAVScan("host-42", "web-7", "full", "completed");
  bool askedForHost = false;
  const std::string log = s.submit([&]() -> Result<std::string> {
    askedForHost = true;
    return std::string("web-7");
  });
  EXPECT_THAT(log, HasSubstr(" Submitting metrics to server\n"));
  EXPECT_THAT(log, HasSubstr(" Agent not registered, skipping metrics submission\n"));
  EXPECT_THAT(log, Not(HasSubstr("metric families")));
  EXPECT_FALSE(askedForHost);
  EXPECT_TRUE(server.requests().empty());
}

TEST(MetricsSubmission, RefusalsAreLogged) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  server.writeData("metrics_response.json", R"({"status":"error","message":"unknown host"})");
  Submitter s(server.url(), "key-abc", "json");
  std::string log = s.submit(named);
  EXPECT_THAT(log, HasSubstr(" Failed to submit metrics: server reported failure when processing metrics: unknown host\n"));
  EXPECT_THAT(log, Not(HasSubstr("Metrics submitted successfully")));

  Submitter refused(server.url() + "/status/500", "key-abc", "json");
  log = refused.submit(named);
  EXPECT_THAT(log, HasSubstr(" Failed to submit metrics: expect status code 200 got 500 devserver status 500\n"));
}

}  // namespace
}  // namespace halvora
