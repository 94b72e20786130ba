// HttpClient: the one HTTP(S) client of the agent, over libcurl. Used by the
// server API client, the Loki push client and the modules that fetch URLs.
//
// Connections are reused: finished transfers return their curl handle (and
// with it the handle's open connections) to a small pool of idle handles that
// later requests from any thread take again; DNS answers and TLS sessions are
// shared between the handles. Proxies are used only when the options name
// one; the environment's proxy variables are ignored.
//
// Transport failures read like `Post "https://host/api/update": <reason>`:
// the method (first letter upper case, the rest lower case), the URL of the
// request that failed with any user information hidden, and the reason. A
// redirect beyond the limit gives the reason "stopped after N redirects"; a
// server that accepts the request but sends no headers in time "timeout
// awaiting response headers"; an answer beyond the size bounds "response
// body larger than N bytes" (counted after decompression) or "response
// headers larger than N bytes". A redirect never leaves https. An option
// libcurl refuses ends the request unsent with "setting CURLOPT_X failed:
// <libcurl's reason>".
//
// Thread safety: Do() may be called from any number of threads at once.
// Construct through create(); the client must outlive its requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/http_transport.h"

namespace halvora {

// Initialises libcurl for the process, once. Call before starting threads;
// HttpClient::create() calls it too.
void initHttpGlobal();

struct HttpClientOptions {
  // The whole request, reading the answer's body included. Zero: no limit.
  std::chrono::milliseconds requestTimeout{60'000};
  // TCP connection set-up and, for https, the TLS handshake together.
  std::chrono::milliseconds connectTimeout{10'000};
  // From the request being sent to the first line of the answer. Zero: none.
  std::chrono::milliseconds responseHeaderTimeout{0};
  // Wait for "100 Continue" when a request asks for it (Expect header).
  std::chrono::milliseconds expectContinueTimeout{1'000};
  // TCP keep-alive idle time and probe interval. Zero: keep-alive off.
  std::chrono::seconds keepAlive{30};
  // An idle connection older than this is not reused but closed.
  std::chrono::seconds idleConnTimeout{90};
  // Idle connections kept in total and per host (approximated: idle handles
  // kept = per host, connections cached per handle = total / per host).
  size_t maxIdleConns = 100;
  size_t maxIdleConnsPerHost = 10;
  // Requests in flight per scheme, host and port; further ones wait (within
  // their time limit). Zero: unlimited.
  size_t maxConnsPerHost = 0;
  // Redirects: at most N requests per call, so N-1 redirects are followed
  // and the N-th fails with "stopped after N redirects". Zero: redirects are
  // not followed and the 3xx answer is returned.
  int stopAfterRedirects = 10;
  // Ask for HTTP/2 through TLS (ALPN); plain http stays HTTP/1.1.
  bool http2 = true;
  // Proxy URL; empty means no proxy at all.
  std::string proxy;
  // PEM certificates trusted instead of the system's store; TLS 1.2 is then
  // the lowest version accepted.
  std::optional<std::string> caPem;
  // Refuse TLS versions below 1.2 also with the system's store.
  bool tls12Minimum = false;
  std::string userAgent = "halvora_agent/" HALVORA_VERSION;
  // Bounds on what a server can make the client hold: the answer's body
  // after decompression (a request may set its own) and its header block.
  size_t maxResponseBodyBytes = 16 * 1024 * 1024;
  size_t maxResponseHeaderBytes = 256 * 1024;
};

class HttpClient final : public HttpTransport {
 public:
  // Steady time (the wait for the answer's head, idle connections, waits
  // for a free connection) comes from clock; libcurl's own time limits run
  // on real time. REQUIRES: clock outlives the client.
  [[nodiscard]] static Result<std::unique_ptr<HttpClient>> create(HttpClientOptions options,
                                                                  Clock& clock = monotonicClock());
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer, whatever its status.
  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& request) override;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  HttpClient(HttpClientOptions options, std::unique_ptr<Impl> impl);

  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// "Post" for POST: the method as transport errors name it.
std::string methodErrorName(std::string_view method);

// The URL with its user information (user name and password) replaced by
// "xxxxx", for every place a URL is logged or returned in an error.
std::string redactUrl(std::string_view url);

}  // namespace halvora
