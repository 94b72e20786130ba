/*
 * Sends requests to the server and turns the answers into typed results. The constructors choose
 * the encoder and set up the transport; if the client cannot be created, the error is kept and
 * returned by later requests. exchange accepts status 200 alone, while doRequest hands back the
 * raw response whatever its status. Failures are counted per endpoint through note when a health
 * recorder is attached.
 */
#include "services/api/api_service.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace halvora {

// The limits for single phases, 10 s to connect and 30 s for the response headers, add up to less
// than the 60 s of the whole request, so each can take effect before it.
HttpClientOptions apiTransportOptions() {
  HttpClientOptions o;
  o.requestTimeout = std::chrono::seconds(60);
  o.connectTimeout = std::chrono::seconds(10);
  o.keepAlive = std::chrono::seconds(30);
  o.responseHeaderTimeout = std::chrono::seconds(30);
  o.expectContinueTimeout = std::chrono::seconds(1);
  o.maxIdleConns = 100;
  o.maxIdleConnsPerHost = 10;
  o.maxConnsPerHost = 20;
  o.idleConnTimeout = std::chrono::seconds(90);
  o.http2 = true;
  o.proxy.clear();
  o.stopAfterRedirects = 5;
  return o;
}

ApiService::ApiService(SettingsService& settings, HttpClientOptions transport) : settings_(settings) {
  setEncoder();
  initHTTPClient(std::move(transport));
}

// The transport must not be null: clientError_ is filled only by initHTTPClient, which this
// constructor does not call, and the requests read it when there is no transport.
ApiService::ApiService(SettingsService& settings, std::shared_ptr<HttpTransport> transport, Clock& clock)
    : settings_(settings), clock_(clock), transport_(std::move(transport)) {
  setEncoder();
}

void ApiService::setEncoder() { encoder_ = newEncoderForProtocol(settings_.config().Server.Protocol); }

void ApiService::initHTTPClient(HttpClientOptions transport) {
  // A CA file that cannot be loaded is not fatal. The client is then created with the caPem that
  // the options came with.
  if (std::string ca = settings_.serverCa(); !ca.empty()) {
    auto pem = loadCaCertificates(ca);
    if (pem) {
      transport.caPem = std::move(*pem);
    } else {
      // The path came from a registration answer.
      logf("Warning: failed to load custom CA certificate: {}", outsideText(pem.error().message()));
    }
  }
  auto client = HttpClient::create(std::move(transport));
  if (client) {
    transport_ = std::move(*client);
  } else {
    // A constructor cannot return an error, so it is stored here. transport_ stays null, which is
    // how exchange and doRequest know to return it.
    clientError_ = client.error();
  }
}

bool ApiService::IsRegistered() const { return !settings_.serverKey().empty(); }

std::string ApiService::urlOf(std::string_view path) const {
  // The lock covers the copy of the address only and is released before the request is sent, so a
  // slow server does not block writers of the settings.
  auto lock = settings_.readLock();
  return settings_.config().Server.Address + std::string(path);
}

Result<std::string> ApiService::exchange(std::string_view method, std::string_view path,
                                         std::optional<std::string> body) {
  if (!transport_) return fail(*clientError_);
  HttpRequest req;
  req.method = std::string(method);
  req.url = urlOf(path);
  const std::string type(encoder_->GetContentType());
  // Content-Type is sent only with a body, Accept with each request. Both name the encoder's type,
  // so the server is asked to answer in the format it is addressed in.
  if (body) req.headers.emplace_back("Content-Type", type);
  req.headers.emplace_back("Accept", type);
  req.body = std::move(body);
  auto resp = transport_->Do(req);
  if (!resp) {
    note(path, ExchangeResult::TransportError);
    return fail(resp.error());
  }
  // Other success codes, such as 204, are failures too. The body comes from the server, so it
  // passes through outsideText before it enters the message.
  if (resp->status != 200) {
    note(path, ExchangeResult::HttpError);
    return fail(fmt::format("expect status code 200 got {} {}", resp->status, outsideText(resp->body)));
  }
  return std::move(resp->body);
}

void ApiService::note(std::string_view path, ExchangeResult result) {
  // The pointer is loaded once, so the null check and the later call see the same recorder.
  HealthRecorder* health = health_.load();
  if (health == nullptr) return;
  static constexpr std::pair<std::string_view, ExchangeEndpoint> kPaths[] = {
      {"/api/registration", ExchangeEndpoint::Registration},
      {"/api/update", ExchangeEndpoint::Update},
      {"/api/metrics", ExchangeEndpoint::Metrics},
      {"/api/logs/config", ExchangeEndpoint::LogsConfig},
      {"/api/desired-state", ExchangeEndpoint::DesiredState},
      {"/api/reconciliation-result", ExchangeEndpoint::ReconciliationResult},
  };
  // The comparison is exact, so a path that is not in the table, or one with a query string added,
  // is not counted.
  for (const auto& [p, endpoint] : kPaths) {
    if (p == path) health->ExchangeRequest(endpoint, result);
  }
}

Status checkRegistrationAnswer(const RegistrationResponseDto& answer) {
  // The limit itself is still accepted. The message gives the field and the sizes but not the
  // value, which keeps the key out of logs.
  auto check = [](std::string_view field, const std::string& value, size_t limit) -> Status {
    if (value.size() <= limit) return {};
    return fail(fmt::format("registration answer refused: {} of {} bytes is longer than {} bytes", field,
                            value.size(), limit));
  };
  if (auto st = check("authKey", answer.AuthKey, kMaxRegistrationKeyBytes); !st) return st;
  return check("ca", answer.CA, kMaxRegistrationCaBytes);
}

Result<RegistrationResponseDto> ApiService::SendRegister(const RegistrationDto& request) {
  RegistrationResponseDto answer;
  if (auto st = sendInternal("/api/registration", request, answer); !st) return fail(st.error());
  if (auto st = checkRegistrationAnswer(answer); !st) return fail(st.error());
  return answer;
}

Result<UpdateResponseDto> ApiService::SendUpdate(const UpdateDto& request) {
  UpdateResponseDto answer;
  if (auto st = sendInternal("/api/update", request, answer); !st) return fail(st.error());
  if (HealthRecorder* health = health_.load()) health->UpdateSucceeded();
  return answer;
}

Status ApiService::SendMetrics(const AgentMetricsSubmission& submission) {
  MetricsResponse answer;
  if (auto st = sendInternal("/api/metrics", submission, answer); !st) return st;
  // Status 200 only means that the request was answered; the server reports in the body whether it
  // processed the metrics.
  if (answer.Status != "success") {
    return fail("server reported failure when processing metrics: " + answer.Message);
  }
  return {};
}

Result<LogsConfigResponseDto> ApiService::GetLogsConfig() {
  LogsConfigResponseDto answer;
  if (auto st = getInternal("/api/logs/config", answer); !st) return fail(st.error());
  return answer;
}

Result<HttpResponse> ApiService::doRequest(std::string_view method, std::string_view path, std::string body) {
  if (!transport_) return fail(*clientError_);
  HttpRequest req;
  req.method = std::string(method);
  req.url = urlOf(path);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = std::move(body);
  auto resp = transport_->Do(req);
  if (!resp) note(path, ExchangeResult::TransportError);
  return resp;
}

}  // namespace halvora
