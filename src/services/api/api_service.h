// ApiService: the agent's one client of the management server.
//
// Requests go to server.address followed directly by the path (plain
// concatenation). The general way (sendInternal, getInternal) encodes with
// the encoder that server.protocol chose when the client was made and
// accepts only the status 200, whose body it decodes; any other status fails
// with "expect status code 200 got %d %s" and the body as text. doRequest is
// the raw JSON way of the desired-state requests: it returns the answer
// whatever its status.
//
// The encoder and the HTTP transport (time limits, connection reuse, redirect
// limit, the private CA of server.ca) are fixed at construction; a CA file
// received later takes effect at the next start. Address, key and id are read
// from the settings at each request.
//
// Thread-safe: one instance serves all threads. REQUIRES: the settings
// outlive the client.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/ca_certificates.h"
#include "core/http/http_client.h"
#include "core/http/http_transport.h"
#include "dto/logs.h"
#include "dto/metrics.h"
#include "dto/registration.h"
#include "dto/update.h"
#include "interfaces/api.h"
#include "interfaces/health_recorder.h"
#include "services/encoder/encoder.h"
#include "services/settings/settings_service.h"

namespace halvora {

// The transport settings of the server client: 60 s per request, 10 s to
// connect (TLS handshake included), 30 s keep-alive, 30 s for the answer's
// headers, 1 s for "100 Continue", 100 idle connections (10 per host), 20
// connections per host, 90 s idle life, HTTP/2 over TLS, no proxy, and the
// fifth redirect refused.
HttpClientOptions apiTransportOptions();

// The registration answer is stored in the configuration file, whose size
// the agent bounds when it reads it back: a larger answer is refused whole.
// The CA gets the bound of a CA file. A key is an opaque token sent back in
// every update, metrics and desired-state request: 64 KiB is far above any
// token a server issues (a signed token with claims is a few KiB) and keeps
// every request and the file small.
inline constexpr size_t kMaxRegistrationKeyBytes = 64 * 1024;
inline constexpr size_t kMaxRegistrationCaBytes = kMaxCaFileBytes;
// Fails with "registration answer refused: <field> of N bytes is longer than
// M bytes" when a field is over its bound.
[[nodiscard]] Status checkRegistrationAnswer(const RegistrationResponseDto& answer);

class ApiService final : public ApiInterface {
 public:
  // Chooses the encoder (setEncoder) and builds the HTTP client
  // (initHTTPClient) from the settings as they are now. `transport` is
  // apiTransportOptions() except in tests.
  explicit ApiService(SettingsService& settings, HttpClientOptions transport = apiTransportOptions());
  // The same over a given transport and clock (tests answering requests in
  // memory). The clock stamps desired-state requests and reports.
  ApiService(SettingsService& settings, std::shared_ptr<HttpTransport> transport, Clock& clock = systemClock());

  // True when server.key is set.
  bool IsRegistered() const override;

  // POST "/api/registration". An answer over the bounds of
  // checkRegistrationAnswer fails with its error.
  [[nodiscard]] Result<RegistrationResponseDto> SendRegister(const RegistrationDto& request) override;
  // POST "/api/update".
  [[nodiscard]] Result<UpdateResponseDto> SendUpdate(const UpdateDto& request) override;
  // POST "/api/metrics"; the answer's status must be "success".
  [[nodiscard]] Status SendMetrics(const AgentMetricsSubmission& submission) override;
  // GET "/api/logs/config" with only the Accept header.
  [[nodiscard]] Result<LogsConfigResponseDto> GetLogsConfig() override;

  // POST "/api/desired-state" with the current state, always as JSON, whatever
  // server.protocol says. nullopt when the server does not know the request
  // (404). Any status but 200 and 404 fails with "server error: <status
  // line>"; so does an answer that is not a desired state ("failed to decode
  // desired state: ..."). The request is logged with the key masked, the
  // answer as it came.
  [[nodiscard]] Result<std::optional<DesiredState>> GetDesiredState(const ValueMap& currentState) override;
  // POST "/api/reconciliation-result", always as JSON. A 404 is logged and
  // counts as success; 400 and above fail with "server error: <status line>".
  [[nodiscard]] Status ReportReconciliationResults(int64_t version,
                                                   const std::vector<ReconciliationResult>& results) override;

  // Sends JSON bytes with Content-Type and Accept "application/json" and
  // returns the answer unchanged, whatever its status, or the transport error.
  [[nodiscard]] Result<HttpResponse> doRequest(std::string_view method, std::string_view path, std::string body);

  // Where each request's endpoint and result are told; null: nowhere. The
  // recorder must outlive the requests that follow.
  void setHealthRecorder(HealthRecorder* recorder) { health_.store(recorder); }

  const EncoderInterface& encoder() const { return *encoder_; }
  SettingsService& settings() const { return settings_; }

 private:
  void setEncoder();
  void initHTTPClient(HttpClientOptions transport);

  // The URL of a path: server.address followed by the path.
  std::string urlOf(std::string_view path) const;
  // Sends and returns the body of a 200 answer; other statuses fail.
  [[nodiscard]] Result<std::string> exchange(std::string_view method, std::string_view path, std::optional<std::string> body);

  // Tells the recorder, if any, how a request to the path went.
  void note(std::string_view path, ExchangeResult result);
  // Notes a decoded answer as ok, one that did not decode as invalid.
  Status noted(std::string_view path, Status decoded) {
    note(path, decoded ? ExchangeResult::Ok : ExchangeResult::InvalidAnswer);
    return decoded;
  }

  template <IsRecord Req, IsRecord Ans>
  [[nodiscard]] Status sendInternal(std::string_view path, const Req& request, Ans& answer) {
    auto body = encodeRecord(*encoder_, request);
    if (!body) return fail(body.error());
    auto reply = exchange("POST", path, std::move(*body));
    if (!reply) return fail(reply.error());
    return noted(path, decodeRecord(*encoder_, *reply, answer));
  }

  template <IsRecord Ans>
  [[nodiscard]] Status getInternal(std::string_view path, Ans& answer) {
    auto reply = exchange("GET", path, std::nullopt);
    if (!reply) return fail(reply.error());
    return noted(path, decodeRecord(*encoder_, *reply, answer));
  }

  SettingsService& settings_;
  Clock& clock_ = systemClock();
  std::unique_ptr<EncoderInterface> encoder_;
  std::shared_ptr<HttpTransport> transport_;
  std::optional<Error> clientError_;  // why transport_ could not be made
  std::atomic<HealthRecorder*> health_{nullptr};
};

// The process's client over GetSettingsInstance(), created once.
ApiService& GetApiInstance();
// Makes the composition root's client the process's (nullptr unbinds).
void BindApiInstance(ApiService* owned);

}  // namespace halvora
