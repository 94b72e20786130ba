// Delivery of log entries to Loki's JSON push interface: entries are grouped
// into labelled streams, posted with basic authentication and retried with
// jittered exponential backoff on server errors, rate limiting and transport
// failures.
//
// Thread safety: the logs module makes every push through its circuit
// breaker, which serialises them; the counters are atomic, so GetMetrics may
// be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/host.h"
#include "core/http/http_transport.h"
#include "dto/logs.h"

namespace halvora::logs {

using Labels = std::map<std::string, std::string>;

// Credentials come from the server: longer ones are refused, so they cannot
// flood the log or the memory of every request.
inline constexpr size_t kMaxLokiEndpointBytes = 4096;
inline constexpr size_t kMaxLokiCredentialBytes = 1024;

// Nothing, or the first rule the credentials break.
[[nodiscard]] Status IsValid(const LokiConfig& config);

struct RetryConfig {
  int MaxRetries = 3;
  std::chrono::nanoseconds InitialBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(30);
  double Multiplier = 2.0;
  // Time limit of one attempt; zero: the client's own (30 s).
  std::chrono::milliseconds AttemptTimeout{0};
};
inline const RetryConfig DefaultRetryConfig{};

enum class ErrorType { ServerError = 0, ClientError = 1, RateLimited = 2 };

struct LokiError {
  int StatusCode = 0;
  std::string Message;  // the answer's body (cut when very long)

  ErrorType Type() const;
  std::string text() const { return "loki returned status " + std::to_string(StatusCode) + ": " + Message; }
};

struct ClientMetrics {
  int64_t PushTotal = 0;
  int64_t PushSuccessTotal = 0;
  int64_t PushErrorsTotal = 0;
  int64_t BytesSentTotal = 0;
};

// One stream of a request. Its values point into the entries it was built
// from, which must outlive it.
struct LokiStream {
  Labels Stream;
  std::vector<std::pair<int64_t, std::string_view>> Values;  // [ns since the epoch, line]
};

// What the client needs from the outside world.
struct LokiDependencies {
  std::shared_ptr<HttpTransport> transport;  // null: an HTTP client of its own
  Clock* clock = nullptr;                    // now, for timestamp checks
  HostnameFn hostname;                       // the "hostname" label
  // Waits between attempts; false when the wait was cut short.
  std::function<bool(std::chrono::nanoseconds)> sleep;
  // Uniform in [0, 1), for the jitter.
  std::function<double()> random;
};

// The real HTTP client, system clock, host name, sleep and random source.
LokiDependencies productionLokiDependencies();

class LokiClient {
 public:
  LokiClient(LokiConfig config, Labels defaultLabels, LokiDependencies deps);
  ~LokiClient();
  LokiClient(const LokiClient&) = delete;
  LokiClient& operator=(const LokiClient&) = delete;

  // Delivers the entries in one request per attempt, at most MaxRetries + 1
  // attempts. Errors: "non-retryable error: %w" (a client error),
  // "failed after %d retries". Entries stamped far in the future are set to
  // now in place.
  [[nodiscard]] Status PushLogsWithRetry(std::vector<LogEntry>& entries, const std::string& hostID,
                                         const RetryConfig& retry);
  // One attempt. Only a 200 or 204 answer to the POST itself is a delivery;
  // redirects are not followed. A non-success answer fails with a LokiError's text; its
  // status is then in lastLokiError().
  [[nodiscard]] Status pushLogs(std::vector<LogEntry>& entries, const std::string& hostID);
  std::vector<LokiStream> groupByLabels(const std::vector<LogEntry>& entries, const std::string& hostID) const;
  ClientMetrics GetMetrics() const;
  // The kind of Loki's answer to the last attempt; nullopt when it was a
  // success or got no answer. REQUIRES: no push in flight.
  std::optional<ErrorType> lastErrorType() const {
    return lastError_ ? std::optional<ErrorType>(lastError_->Type()) : std::nullopt;
  }

 private:
  LokiConfig config_;
  Labels defaultLabels_;
  LokiDependencies deps_;
  std::optional<LokiError> lastError_;
  std::chrono::milliseconds attemptTimeout_{0};
  std::atomic<int64_t> pushTotal_{0}, pushSuccess_{0}, pushErrors_{0}, bytesSent_{0};
};

// Validates the credentials, sets "job" to "halvora" in the given default
// labels (the configuration's own map) and builds the client.
// Errors: "invalid loki config: %w", "failed to create HTTP client: %w".
[[nodiscard]] Result<std::unique_ptr<LokiClient>> NewLokiClient(const LokiConfig& config, Labels& defaultLabels,
                                                               LokiDependencies deps = productionLokiDependencies());

// The stream key: sorted "key=value," pairs.
std::string createStreamKey(const Labels& labels);
// The compact JSON push body.
std::string encodePushRequest(const std::vector<LokiStream>& streams);

}  // namespace halvora::logs
