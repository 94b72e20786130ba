// What the server client tells the health recorder: each request by
// endpoint and result, and the time of a successful update.
#include <gtest/gtest.h>

#include "services/api/api_service.h"
#include "support/captured_output.h"
#include "support/fake_http_transport.h"
#include "support/recording_health.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::FakeHttpTransport;
using testing::httpAnswer;
using testing::RecordingHealth;

// A service with a fake transport and a recorder attached. The service is given the address of the
// health member, so the bench has to be used where it was built.
struct ClientBench {
  testing::TempDir dir;
  std::unique_ptr<SettingsService> settings;
  std::shared_ptr<FakeHttpTransport> transport = std::make_shared<FakeHttpTransport>();
  std::unique_ptr<ApiService> api;
  RecordingHealth health;

  ClientBench() {
    Config c;
    // Only serves to form URLs; the fake transport answers without connecting.
    c.Server.Address = "http://127.0.0.1:9";
    // JSON lets the table below write its answers as plain text.
    c.Server.Protocol = "json";
    c.Server.Key = "key-1";
    c.Id = "agent-1";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
    api = std::make_unique<ApiService>(*settings, transport);
    api->setHealthRecorder(&health);
  }
  // Answers every request alike, whatever its URL. Status and body are captured by value, so they
  // outlive this call.
  void answer(long status, std::string body) {
    transport->handler = [status, body](const HttpRequest&) { return Result<HttpResponse>(httpAnswer(status, body)); };
  }
  // Fails without any HTTP answer, which must be recorded as transport_error, whereas a 500 from
  // answer() counts as http_error.
  void refuse() {
    transport->handler = [](const HttpRequest&) -> Result<HttpResponse> { return fail("connection refused"); };
  }
};

TEST(ApiServiceHealth, RequestsByEndpointAndResult) {
  // A row prepares the transport, makes one call and lists the events expected from it. A 404 for
  // the desired state counts as ok, since the client takes it as a server without that feature,
  // while 200 with a body that does not decode is invalid_answer.
  struct Case {
    const char* name;
    std::function<void(ClientBench&)> answer;
    std::function<void(ApiService&)> call;
    // The complete list in order: an extra event fails the row as well. Only the successful update
    // adds update_succeeded, after its exchange entry.
    std::vector<std::string> want;
  } cases[] = {
      {"update answered", [](ClientBench& b) { b.answer(200, R"({"tasks":{}})"); },
       [](ApiService& a) { (void)a.SendUpdate(UpdateDto{"agent-1", "key-1", {}}); },
       {"exchange update ok", "update_succeeded"}},
      {"update refused", [](ClientBench& b) { b.answer(500, "down"); },
       [](ApiService& a) { (void)a.SendUpdate(UpdateDto{"agent-1", "key-1", {}}); }, {"exchange update http_error"}},
      {"update without an answer", [](ClientBench& b) { b.refuse(); },
       [](ApiService& a) { (void)a.SendUpdate(UpdateDto{"agent-1", "key-1", {}}); },
       {"exchange update transport_error"}},
      {"update answer that does not decode", [](ClientBench& b) { b.answer(200, "not json"); },
       [](ApiService& a) { (void)a.SendUpdate(UpdateDto{"agent-1", "key-1", {}}); },
       {"exchange update invalid_answer"}},
      {"registration", [](ClientBench& b) { b.answer(200, R"({"authKey":"k","ca":""})"); },
       [](ApiService& a) { (void)a.SendRegister(RegistrationDto{{}, "g", ""}); }, {"exchange registration ok"}},
      {"logs configuration", [](ClientBench& b) { b.answer(403, ""); },
       [](ApiService& a) { (void)a.GetLogsConfig(); }, {"exchange logs_config http_error"}},
      {"desired state unknown to the server", [](ClientBench& b) { b.answer(404, ""); },
       [](ApiService& a) { (void)a.GetDesiredState({}); }, {"exchange desired_state ok"}},
      {"desired state refused", [](ClientBench& b) { b.answer(502, ""); },
       [](ApiService& a) { (void)a.GetDesiredState({}); }, {"exchange desired_state http_error"}},
      {"desired state that does not decode", [](ClientBench& b) { b.answer(200, "[1"); },
       [](ApiService& a) { (void)a.GetDesiredState({}); }, {"exchange desired_state invalid_answer"}},
      {"desired state without an answer", [](ClientBench& b) { b.refuse(); },
       [](ApiService& a) { (void)a.GetDesiredState({}); }, {"exchange desired_state transport_error"}},
      {"results taken", [](ClientBench& b) { b.answer(200, "{}"); },
       [](ApiService& a) { (void)a.ReportReconciliationResults(1, {}); }, {"exchange reconciliation_result ok"}},
      {"results refused", [](ClientBench& b) { b.answer(400, ""); },
       [](ApiService& a) { (void)a.ReportReconciliationResults(1, {}); },
       {"exchange reconciliation_result http_error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the recorder holds the events of this row's call alone.
    ClientBench b;
    c.answer(b);
    testing::CapturedOutput quiet;
    // The call's own result is discarded in the table; only what reached the recorder matters
    // here.
    c.call(*b.api);
    EXPECT_EQ(b.health.events(), c.want);
  }
}

}  // namespace
}  // namespace halvora
