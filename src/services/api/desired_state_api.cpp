// The two requests of a reconciliation pass. Both always travel as JSON.
#include <chrono>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "dto/reconciliation.h"
#include "services/api/api_service.h"

namespace halvora {
namespace {

// Replaces the key in the request log line; the key itself never reaches the log.
constexpr std::string_view kKeyMask = "***";

int64_t unixSeconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// The request text with the value of "auth_key" replaced by the mask. The
// record writes agent_id and then auth_key first, so the key is spliced out
// of the text already made instead of encoding the whole state twice.
std::string maskedRequestText(const std::string& body, DesiredStateRequest request) {
  auto id = toJson(Value(request.AgentID));
  auto key = toJson(Value(request.AuthKey));
  if (id && key) {
    const std::string prefix = "{\"agent_id\":" + *id + ",\"auth_key\":";
    if (body.compare(0, prefix.size(), prefix) == 0 && body.compare(prefix.size(), key->size(), *key) == 0) {
      return prefix + "\"" + std::string(kKeyMask) + "\"" + body.substr(prefix.size() + key->size());
    }
  }
  request.AuthKey = std::string(kKeyMask);
  auto masked = toJson(toValue(request));
  return masked ? *masked : std::string();
}

}  // namespace

Result<std::optional<DesiredState>> ApiService::GetDesiredState(const ValueMap& currentState) {
  DesiredStateRequest request;
  {
    auto lock = settings_.readLock();
    request.AgentID = settings_.config().Id;
    request.AuthKey = settings_.config().Server.Key;
  }
  request.CurrentState = currentState;
  request.Timestamp = unixSeconds(clock_);

  auto body = toJson(toValue(request));
  if (!body) return wrapFail("failed to marshal request", body.error());
  logf("DESIRED STATE REQUEST: {}", maskedRequestText(*body, std::move(request)));

  constexpr std::string_view kPath = "/api/desired-state";
  auto resp = doRequest("POST", kPath, std::move(*body));
  if (!resp) return fail(resp.error());
  if (resp->status == 404) {
    note(kPath, ExchangeResult::Ok);
    logLine("Server does not support desired state API, falling back to legacy mode");
    return std::nullopt;
  }
  logf("DESIRED STATE RESPONSE: {}", outsideText(resp->body));
  // An error answer is never taken for a desired state: its body would end
  // the pass as if the server had nothing to ask.
  if (resp->status != 200) {
    note(kPath, ExchangeResult::HttpError);
    return fail("server error: " + outsideText(resp->statusLine));
  }

  auto parsed = parseJson(resp->body, JsonNumbers::AllDoubles);
  DesiredState desired;
  Status decoded = parsed ? fromValue(*parsed, desired, kJsonWire) : Status(fail(parsed.error()));
  if (!noted(kPath, decoded)) return wrapFail("failed to decode desired state", decoded.error());
  return desired;
}

Status ApiService::ReportReconciliationResults(int64_t version, const std::vector<ReconciliationResult>& results) {
  ReconciliationReport report;
  {
    auto lock = settings_.readLock();
    report.AgentID = settings_.config().Id;
    report.AuthKey = settings_.config().Server.Key;
  }
  report.Version = version;
  report.Results = results;
  report.Timestamp = unixSeconds(clock_);

  auto body = toJson(toValue(report));
  if (!body) return wrapFail("failed to marshal results", body.error());
  constexpr std::string_view kPath = "/api/reconciliation-result";
  auto resp = doRequest("POST", kPath, std::move(*body));
  if (!resp) return fail(resp.error());
  if (resp->status == 404) {
    note(kPath, ExchangeResult::Ok);
    logLine("Server does not support reconciliation results API");
    return {};
  }
  note(kPath, resp->status >= 400 ? ExchangeResult::HttpError : ExchangeResult::Ok);
  if (resp->status >= 400) return fail("server error: " + outsideText(resp->statusLine));
  return {};
}

}  // namespace halvora
