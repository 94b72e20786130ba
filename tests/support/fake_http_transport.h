// An HTTP transport that answers in memory through a handler the test sets,
// recording every request, for clients whose tests gain nothing from a
// socket.
//
// Thread-safe for requests; set the handler before the client runs.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "core/http/http_transport.h"

namespace halvora::testing {

// An answer with the status, its standard reason and the body.
HttpResponse httpAnswer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

class FakeHttpTransport final : public HttpTransport {
 public:
  std::function<Result<HttpResponse>(const HttpRequest&)> handler = [](const HttpRequest&) {
    return Result<HttpResponse>(httpAnswer(404, ""));
  };

  Result<HttpResponse> Do(const HttpRequest& request) override;

  // The requests made so far, in order.
  std::vector<HttpRequest> requests() const;

 private:
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace halvora::testing
