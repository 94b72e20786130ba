/*
 * Turns batches of log entries into Loki push requests and delivers them with retries.
 * NewLokiClient checks the credentials and builds the client; PushLogsWithRetry then calls
 * pushLogs once per attempt, which adjusts timestamps, groups the entries into streams, encodes
 * them as JSON and posts the body. The streams only view the entries' text, so the entries must
 * stay unchanged until the body is encoded. pushLogs leaves Loki's refusal in lastError_, and the
 * retry loop reads it straight afterwards to decide whether another attempt makes sense.
 */
#include "modules/logs/loki_client.h"

#include <string.h>

#include <charconv>
#include <cmath>
#include <random>
#include <unordered_map>

#include "core/http/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace halvora::logs {
namespace {

using namespace std::chrono_literals;

// Counted after the default and host labels and file_path are merged in. With "job" as the only
// default, six further labels fit; a seventh makes 11 and triggers the reduction.
constexpr size_t kMaxEntryLabels = 10;
// Loki's error answers are short; more is not kept.
constexpr size_t kMaxErrorBody = 64 * 1024;

// Removed whatever their source, default labels included. Loki keeps one stream per distinct label
// set, so a value that changes with each request would split a file into countless streams.
const char* const kDroppedKeys[] = {"service", "timestamp", "request_id", "session_id", "user_id", "ip_address"};
const char* const kEssentialKeys[] = {"job", "host_id", "hostname", "file_path"};

// The longest int64_t, the minimum with its sign, takes 20 characters, so the conversion cannot
// run out of room and its error code is not looked at.
void appendDecimal(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Lengths are checked before the scheme because only the scheme error quotes the endpoint. For the
// username and password the messages give sizes, not the text.
Status IsValid(const LokiConfig& config) {
  if (config.Endpoint.empty()) return fail("loki endpoint is required");
  if (config.Endpoint.size() > kMaxLokiEndpointBytes) {
    return fail("loki endpoint too long: " + std::to_string(config.Endpoint.size()) + " bytes (maximum: " +
                std::to_string(kMaxLokiEndpointBytes) + ")");
  }
  if (!config.Endpoint.starts_with("https://") && !config.Endpoint.starts_with("http://")) {
    return fail("loki endpoint must use HTTP or HTTPS, got: " + clipText(escapeControls(redactUrl(config.Endpoint))));
  }
  if (config.Username.empty()) return fail("loki username is required");
  if (config.Username.size() > kMaxLokiCredentialBytes) {
    return fail("loki username too long: " + std::to_string(config.Username.size()) + " bytes (maximum: " +
                std::to_string(kMaxLokiCredentialBytes) + ")");
  }
  if (config.Password.empty()) return fail("loki password is required");
  if (config.Password.size() > kMaxLokiCredentialBytes) {
    return fail("loki password too long: " + std::to_string(config.Password.size()) + " bytes (maximum: " +
                std::to_string(kMaxLokiCredentialBytes) + ")");
  }
  return {};
}

// Everything below 500 except 429 is a client error, including an unfollowed 302 or an unexpected
// 202, and so is not retried.
ErrorType LokiError::Type() const {
  if (StatusCode >= 500) return ErrorType::ServerError;
  if (StatusCode == 429) return ErrorType::RateLimited;
  return ErrorType::ClientError;
}

// Leaves transport null, which makes NewLokiClient create the HTTP client.
LokiDependencies productionLokiDependencies() {
  LokiDependencies d;
  d.clock = &systemClock();
  d.hostname = &systemHostname;
  d.sleep = [](std::chrono::nanoseconds delay) { return systemClock().sleepFor(delay, std::stop_token()); };
  d.random = [] {
    // One generator per thread, seeded on its first use there, so drawing a number needs no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  };
  return d;
}

LokiClient::LokiClient(LokiConfig config, Labels defaultLabels, LokiDependencies deps)
    : config_(std::move(config)), defaultLabels_(std::move(defaultLabels)), deps_(std::move(deps)) {}

LokiClient::~LokiClient() { config_.Destroy(); }

Result<std::unique_ptr<LokiClient>> NewLokiClient(const LokiConfig& config, Labels& defaultLabels,
                                                  LokiDependencies deps) {
  // Runs before the caller's map is touched: a refused configuration leaves the default labels as
  // they were.
  if (auto s = IsValid(config); !s) return wrapFail("invalid loki config", s.error());
  defaultLabels["job"] = "halvora";
  if (!deps.transport) {
    HttpClientOptions o;
    o.requestTimeout = 30s;
    o.connectTimeout = 30s;
    o.tls12Minimum = true;
    o.http2 = false;
    o.proxy = "";
    // A push is delivered only when the POST itself is answered 2xx: a
    // redirect is not followed (a 301/302/303 would turn it into a GET whose
    // 200 says nothing about the entries) and counts as a failure.
    o.stopAfterRedirects = 0;
    auto client = HttpClient::create(std::move(o));
    if (!client) return wrapFail("failed to create HTTP client", client.error());
    deps.transport = std::shared_ptr<HttpTransport>(std::move(*client));
  }
  return std::make_unique<LokiClient>(config, defaultLabels, std::move(deps));
}

// The map iterates in key order, so equal label sets give equal keys however they were filled:
// "host_id=h1,job=halvora,".
std::string createStreamKey(const Labels& labels) {
  std::string key;
  for (const auto& [k, v] : labels) {
    key += k;
    key += '=';
    key += v;
    key += ',';
  }
  return key;
}

// Later sources override earlier ones: defaults, host labels, file_path, then the entry's own
// labels. Streams come out in order of first appearance, and entries keep their order within a
// stream.
std::vector<LokiStream> LokiClient::groupByLabels(const std::vector<LogEntry>& entries,
                                                  const std::string& hostID) const {
  Labels base = defaultLabels_;
  base["host_id"] = hostID;
  if (deps_.hostname) {
    if (auto h = deps_.hostname()) base["hostname"] = *h;
  }
  std::vector<LokiStream> streams;
  std::unordered_map<std::string, size_t> index;
  // Entries of one file usually share their labels: the last set is reused.
  const LogEntry* previous = nullptr;
  // previousCount is the size before any reduction to the essential labels, so the warning is
  // repeated for entries that take the shortcut.
  size_t previousStream = 0, previousCount = 0;
  for (const auto& e : entries) {
    if (previous != nullptr && previous->FilePath == e.FilePath && previous->Labels == e.Labels) {
      if (previousCount > kMaxEntryLabels) {
        consolef("Warning: Too many labels ({}) for log entry, keeping essential labels only\n", previousCount);
      }
      streams[previousStream].Values.emplace_back(e.Timestamp.unixNanos(), e.Line);
      previous = &e;
      continue;
    }
    Labels labels = base;
    labels["file_path"] = *e.FilePath;
    for (const auto& [k, v] : *e.Labels) labels[k] = v;
    // Done before counting, so dropped keys do not use up the label limit.
    for (const char* k : kDroppedKeys) labels.erase(k);
    previousCount = labels.size();
    if (labels.size() > kMaxEntryLabels) {
      consolef("Warning: Too many labels ({}) for log entry, keeping essential labels only\n", labels.size());
      Labels essential;
      for (const char* k : kEssentialKeys) {
        if (auto it = labels.find(k); it != labels.end()) essential.insert(*it);
      }
      labels = std::move(essential);
    }
    // The key must be built before the labels are moved into the stream. The map stores positions,
    // not pointers, because streams may reallocate as it grows; streams.size() is the position a
    // new stream is about to get.
    auto [it, created] = index.try_emplace(createStreamKey(labels), streams.size());
    if (created) streams.push_back(LokiStream{std::move(labels), {}});
    streams[it->second].Values.emplace_back(e.Timestamp.unixNanos(), e.Line);
    previous = &e;
    previousStream = it->second;
  }
  return streams;
}

std::string encodePushRequest(const std::vector<LokiStream>& streams) {
  // Only a reservation, to avoid repeated growth; labels and escapes may exceed it. The 32 bytes
  // per line cover brackets, quotes, commas and a 19-digit timestamp: 100 lines of 200 bytes give
  // 23216, and 24667 with the extra sixteenth.
  size_t estimate = 16;
  for (const auto& s : streams) {
    for (const auto& [ts, line] : s.Values) estimate += line.size() + 32;
  }
  std::string out;
  out.reserve(estimate + estimate / 16);
  out += "{\"streams\":[";
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"stream\":{";
    bool first = true;
    for (const auto& [k, v] : streams[i].Stream) {
      if (!first) out += ',';
      first = false;
      appendJsonString(out, k);
      out += ':';
      appendJsonString(out, v);
    }
    out += "},\"values\":[";
    for (size_t j = 0; j < streams[i].Values.size(); ++j) {
      if (j > 0) out += ',';
      // Loki takes the nanosecond timestamp as a JSON string, not a number:
      // ["1700000000000000000","started"].
      out += "[\"";
      appendDecimal(out, streams[i].Values[j].first);
      out += "\",";
      appendJsonString(out, streams[i].Values[j].second);
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

Status LokiClient::pushLogs(std::vector<LogEntry>& entries, const std::string& hostID) {
  // Cleared first, so that an attempt that gets no answer is not judged by the status of an
  // earlier one.
  lastError_.reset();
  if (entries.empty()) return {};
  const TimePoint now = toTimePoint(deps_.clock->now()).local();
  const int64_t nowNs = now.unixNanos();
  constexpr int64_t kDay = 24LL * 3600 * 1'000'000'000;
  for (auto& e : entries) {
    int64_t ts = e.Timestamp.unixNanos();
    // Exactly 24 hours ahead is still accepted. The correction is made in the caller's entry, so a
    // retry finds it already done; entries older than seven days are only reported and sent
    // unchanged.
    if (ts > nowNs + kDay) {
      consolef("Log timestamp in future: {} (now: {}), adjusting\n", formatTimeDefault(e.Timestamp),
               formatTimeDefault(now));
      e.Timestamp = now;
    } else if (ts < nowNs - 7 * kDay) {
      consolef("Log timestamp very old: {}\n", formatTimeDefault(e.Timestamp));
    }
  }

  std::string body = encodePushRequest(groupByLabels(entries, hostID));
  // Counted before sending, so failed attempts count too: a 5000-byte body tried three times adds
  // 15000.
  bytesSent_ += static_cast<int64_t>(body.size());

  HttpRequest request;
  request.method = "POST";
  request.url = config_.Endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  // The request holds its own copy of the password, which is overwritten right after Do returns,
  // ahead of both the failure and the success paths.
  request.auth = BasicAuth{config_.Username, config_.Password};
  if (attemptTimeout_.count() > 0) request.timeout = attemptTimeout_;
  std::string answer;
  request.bodySink = [&answer](const HttpResponse&, std::string_view piece) -> Status {
    // With 60 KiB held, a 10 KiB piece adds only its first 4 KiB. Later pieces are dropped but
    // still reported as accepted.
    if (answer.size() < kMaxErrorBody) answer.append(piece.substr(0, kMaxErrorBody - answer.size()));
    return {};
  };
  auto response = deps_.transport->Do(request);
  ::explicit_bzero(request.auth->password.data(), request.auth->password.size());
  if (!response) return wrapFail("failed to send request to Loki", response.error());
  if (response->status == 200 || response->status == 204) return {};
  lastError_ = LokiError{static_cast<int>(response->status), clipText(escapeControls(answer))};
  return fail(lastError_->text());
}

// The counters have different units: pushTotal_ and pushSuccess_ count calls, pushErrors_ counts
// failed attempts. Two failures followed by a success add 1, 1 and 2. MaxRetries of zero means a
// single attempt.
Status LokiClient::PushLogsWithRetry(std::vector<LogEntry>& entries, const std::string& hostID,
                                     const RetryConfig& retry) {
  ++pushTotal_;
  attemptTimeout_ = retry.AttemptTimeout;
  std::chrono::nanoseconds backoff = retry.InitialBackoff;
  for (int attempt = 0; attempt <= retry.MaxRetries; ++attempt) {
    auto s = pushLogs(entries, hostID);
    if (s) {
      ++pushSuccess_;
      return {};
    }
    ++pushErrors_;
    // An empty lastError_ means no answer arrived; that is retried, as are 429 and 5xx.
    if (lastError_ && lastError_->Type() == ErrorType::ClientError) {
      return wrapFail("non-retryable error", s.error());
    }
    if (attempt == retry.MaxRetries) break;
    double u = deps_.random ? deps_.random() : 0.5;
    // The factor runs from 0.5 up to, but not including, 1.5: a 1 s backoff with u = 0.25 waits
    // 0.75 s. Without a random source the factor is exactly 1.
    auto delay = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * (u + 0.5)));
    consolef("Push failed (attempt {}/{}), retrying in {}: {}\n", attempt + 1, retry.MaxRetries,
             formatDuration(delay), s.error().message());
    if (deps_.sleep) deps_.sleep(delay);
    double next = static_cast<double>(backoff.count()) * retry.Multiplier;
    // Compared as doubles before the cast, so a huge product never reaches the integer conversion.
    // The defaults give 1, 2, 4, 8, 16, then 30 s. Jitter is applied after this cap, so a wait can
    // approach 45 s.
    backoff = next >= static_cast<double>(retry.MaxBackoff.count()) ? retry.MaxBackoff
                                                                     : std::chrono::nanoseconds(static_cast<int64_t>(next));
  }
  return fail("failed after " + std::to_string(retry.MaxRetries) + " retries");
}

// Each counter is read on its own; during a push the four values may not belong to the same
// moment.
ClientMetrics LokiClient::GetMetrics() const {
  return ClientMetrics{pushTotal_.load(), pushSuccess_.load(), pushErrors_.load(), bytesSent_.load()};
}

}  // namespace halvora::logs
