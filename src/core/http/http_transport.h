// HttpTransport: the request operation of the HTTP client, the seam through
// which the server API client, the Loki client and the modules that fetch
// URLs reach the network. Production wires HttpClient (http_client.h);
// tests may answer requests in memory where a socket adds nothing.
//
// Thread safety: Do() may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace halvora {

struct BasicAuth {
  std::string username;
  std::string password;
};

struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. The client adds only Host, User-Agent, Accept-Encoding,
  // Content-Length and authorization: no default Accept, Content-Type or
  // Expect header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent: no body
  std::optional<BasicAuth> auth;
  // Overrides the client's requestTimeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // Overrides the client's bound on the answer's body (after decompression),
  // for example for a download streamed to bodySink.
  std::optional<size_t> maxBodyBytes;
  // When set, the answer's body is handed over in pieces instead of being
  // kept in HttpResponse::body, together with the answer's head (status and
  // headers, body empty), so the sink can tell a download from an error page;
  // an error from the sink ends the request with that error.
  std::function<Status(const HttpResponse& head, std::string_view piece)> bodySink;
};

struct HttpResponse {
  long status = 0;
  std::string proto;       // "HTTP/1.1", "HTTP/2"
  std::string reason;      // "OK"; the standard text when the server sends none
  std::string statusLine;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;
  std::string url;  // the URL that answered (after redirects)

  // The first header of that name (case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and reads the whole answer, whatever its status.
  [[nodiscard]] virtual Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

}  // namespace halvora
