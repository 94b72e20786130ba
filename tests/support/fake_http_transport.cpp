/*
 * Records the request, asks the handler for an answer and then finishes it, filling in the URL and
 * delivering a streamed body.
 */
#include "support/fake_http_transport.h"

#include "core/http/status_text.h"

namespace halvora::testing {

HttpResponse httpAnswer(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse r;
  r.status = status;
  r.proto = "HTTP/1.1";
  r.reason = std::string(httpStatusText(status));
  // For 404 this is "404 Not Found".
  r.statusLine = std::to_string(status) + " " + r.reason;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Result<HttpResponse> FakeHttpTransport::Do(const HttpRequest& request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  // Called without the lock, so the handler may itself use requests().
  auto answer = handler(request);
  if (answer && answer->url.empty()) answer->url = request.url;
  // Like the real client: a streamed body goes to the sink, not the answer.
  if (answer && request.bodySink) {
    std::string body = std::move(answer->body);
    answer->body.clear();
    // The sink sees the answer with its body already emptied, and is not called for an empty body.
    // An error from it replaces the whole answer.
    if (!body.empty()) {
      if (auto st = request.bodySink(*answer, body); !st) return fail(st.error());
    }
  }
  return answer;
}

std::vector<HttpRequest> FakeHttpTransport::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace halvora::testing
