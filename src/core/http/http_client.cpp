/*
 * Runs one HTTP request from start to end on a pooled libcurl handle. Do() checks the URL and
 * headers, waits for a slot of the host, takes a handle, has setRequestOptions fill it and
 * performs the transfer. The callbacks collect the answer in a Transfer local to the call, and
 * finishResponse or transferError turns that into the result. Impl holds what concurrent requests
 * share: caches, idle handles and the host limiter. The slot is taken before the handle, so the
 * guards return the handle first and the slot last.
 */
#include "core/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/http/connection_pool.h"
#include "core/http/http_errors.h"
#include "core/http/http_options.h"
#include "core/http/http_transfer.h"
#include "core/http/status_text.h"
#include "core/strings.h"

namespace halvora {

void initHttpGlobal() {
  static std::once_flag once;
  // Threads that arrive together wait here until the first one has finished, so none goes on with
  // libcurl half initialised.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct ParsedUrl {
  std::string scheme;
  std::string hostKey;  // scheme://host:port
};

Result<ParsedUrl> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("out of memory");
  ParsedUrl out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // Any scheme parses here (file URLs even without a host), so that the
  // caller can name the scheme it refuses.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) {
    rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
  }
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) {
    out.scheme = scheme;
    for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string h;
    // A missing host is not an error here; the key then has an empty host part.
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A scheme without a known default port has none.
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) port = nullptr;
    out.hostKey = out.scheme + "://" + h + ":" + (port != nullptr ? port : "");
  }
  // The strings from curl_url_get belong to the caller. They are freed on success and failure
  // alike, and curl_free accepts null.
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    std::string reason = curl_url_strerror(rc);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return fail(fmt::format("parse \"{}\": {}", redactUrl(url), reason));
  }
  return out;
}

}  // namespace

// The pointer looks into headers, so it is valid only while that vector lives unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

std::string redactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "xxxxx" + std::string(url.substr(start + at));
}

std::string methodErrorName(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    // toupper and tolower are undefined for negative char values, hence the cast.
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Member order matters: pool is built from share, so share is declared before it and destroyed
// after it. The pool size is at least 1, even when the option for idle connections per host is
// zero.
struct HttpClient::Impl {
  Impl(const HttpClientOptions& o, Clock& c)
      : clock(c),
        pool(share, c, std::max<size_t>(o.maxIdleConnsPerHost, 1), o.idleConnTimeout),
        limiter(c, o.maxConnsPerHost) {}
  Clock& clock;
  http_detail::SharedCaches share;
  http_detail::HandlePool pool;
  http_detail::HostLimiter limiter;
};

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

// Defined here because unique_ptr can destroy Impl only where the type is complete.
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpClientOptions options, Clock& clock) {
  initHttpGlobal();
  // Impl reads the options before they are moved into the client below.
  auto impl = std::make_unique<Impl>(options, clock);
  if (impl->share.handle() == nullptr) return fail("failed to initialise the HTTP client");
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(options), std::move(impl)));
}

namespace {

// What may not be sent at all: header names and values that would split or
// forge header lines.
Status checkHeaders(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(":\r\n \t") != std::string::npos) {
      return fail(fmt::format("invalid header field name \"{}\"", k));
    }
    if (v.find_first_of("\r\n") != std::string::npos) {
      return fail(fmt::format("invalid header field value for \"{}\"", k));
    }
  }
  return {};
}

// The answer of a transfer that succeeded, as HttpResponse.
HttpResponse finishResponse(http_detail::Transfer& t, const char* effectiveUrl) {
  HttpResponse& r = t.response;
  long code = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &code);
  r.status = code;
  // HTTP/2 sends no reason text, so the standard one fills in.
  if (r.reason.empty()) r.reason = std::string(httpStatusText(code));
  r.statusLine = fmt::format("{} {}", code, r.reason);
  r.url = effectiveUrl != nullptr ? std::string(effectiveUrl) : t.request->url;
  // r is a reference, so a plain return would copy the whole body; the move leaves t.response
  // emptied.
  return std::move(r);
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  using http_detail::transportError;
  auto parsed = parseUrl(req.url);
  // Not wrapped in transportError, since parseUrl's message already names the redacted URL.
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail(transportError(req.method, req.url, fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme)));
  }
  if (auto st = checkHeaders(req); !st) return fail(transportError(req.method, req.url, st.error().message()));

  Clock& clock = impl_->clock;
  // A request's own timeout of zero counts as set and lifts the client's limit.
  const auto timeout = req.timeout.value_or(options_.requestTimeout);
  const auto start = clock.now();
  // Without a limit, a far deadline (the maximum time point overflows in waits).
  const auto deadline = timeout.count() > 0 ? start + timeout : start + std::chrono::hours(24 * 365);

  // Waiting for a slot uses up the request's time: with a 60 s limit, 20 s spent here leave 40 s
  // for the transfer.
  if (!impl_->limiter.acquire(parsed->hostKey, deadline)) {
    return fail(transportError(req.method, req.url, "timeout waiting for a free connection to the host"));
  }
  struct SlotGuard {
    http_detail::HostLimiter& l;
    // Refers to parsed, which is declared earlier in Do() and so outlives the guard.
    const std::string& host;
    ~SlotGuard() { l.release(host); }
  } slot{impl_->limiter, parsed->hostKey};

  CURL* h = impl_->pool.take();
  if (h == nullptr) return fail(transportError(req.method, req.url, "failed to create a transfer"));
  // The handle goes back with its connections but without pointers into
  // this call (error buffer, header list, callback data), which die first.
  struct HandleGuard {
    http_detail::HandlePool& pool;
    CURL* h;
    ~HandleGuard() {
      curl_easy_reset(h);
      pool.give(h);
    }
  } handleGuard{impl_->pool, h};

  curl_easy_reset(h);
  http_detail::Transfer t(h, clock, req);
  t.headerTimeout = options_.responseHeaderTimeout;
  t.maxBody = req.maxBodyBytes.value_or(options_.maxResponseBodyBytes);
  t.maxHeaders = options_.maxResponseHeaderBytes;
  std::optional<std::chrono::milliseconds> timeLeft;
  // Can be zero or negative if the wait used up the limit; setConnection raises it to 1 ms.
  if (timeout.count() > 0) timeLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  if (auto st = http_detail::setRequestOptions(t, options_, parsed->scheme, timeLeft); !st) {
    return fail(transportError(req.method, req.url, st.error().message()));
  }

  const CURLcode rc = curl_easy_perform(h);

  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  // Points into the handle's memory, so it must be copied before handleGuard resets the handle.
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  if (rc != CURLE_OK) {
    const std::string currentUrl = (redirects > 0 && effective != nullptr) ? std::string(effective) : req.url;
    return fail(http_detail::transferError(rc, t, options_, parsed->scheme, currentUrl));
  }
  return finishResponse(t, effective);
}

}  // namespace halvora
