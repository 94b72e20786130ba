#include "core/http/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/http/connection_pool.h"
#include "core/http/status_text.h"
#include "core/strings.h"

namespace halvora {

void initHttpGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using Clock = std::chrono::steady_clock;

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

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
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) h = host;
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A scheme without a known default port has none.
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) port = nullptr;
    out.hostKey = out.scheme + "://" + h + ":" + (port != nullptr ? port : "");
  }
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

// What the callbacks of one transfer share.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::chrono::milliseconds headerTimeout{0};
  bool sawStatusLine = false;  // of the answer currently awaited
  std::optional<Clock::time_point> waitingSince;
  bool headerTimedOut = false;
  std::optional<Error> sinkError;
  size_t maxBody = 0;
  size_t bodyBytes = 0;
  bool bodyTooLarge = false;
  size_t maxHeaders = 0;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Counted over every header block of the call (interim answers and
  // redirects included), so no server can pile up headers without end.
  t->headerBytes += n;
  if (t->headerBytes > t->maxHeaders) {
    t->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, n);
  HttpResponse& r = t->response;
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): start afresh.
    r.headers.clear();
    r.body.clear();
    std::string_view rest = trimSpaceView(line);
    size_t sp = rest.find(' ');
    r.proto = std::string(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : trimSpaceView(rest.substr(sp + 1));
    sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    r.status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      r.status = r.status * 10 + (c - '0');
    }
    r.reason = sp == std::string_view::npos ? "" : std::string(trimSpaceView(rest.substr(sp + 1)));
    t->sawStatusLine = true;
    t->waitingSince.reset();
    return n;
  }
  std::string_view content = trimSpaceView(line);
  if (content.empty()) {
    // End of a header block. After an interim answer or a redirect that is
    // followed, the next answer is awaited again.
    if ((r.status >= 100 && r.status < 200) || (r.status >= 300 && r.status < 400)) t->sawStatusLine = false;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    std::string& value = r.headers.back().second;
    value.push_back(' ');
    value.append(content);
    return n;
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  r.headers.emplace_back(std::string(trimSpaceView(content.substr(0, colon))), std::string(trimSpaceView(content.substr(colon + 1))));
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Bytes as delivered, after decompression: a small compressed answer may
  // not unpack into gigabytes.
  t->bodyBytes += n;
  if (t->bodyBytes > t->maxBody) {
    t->bodyTooLarge = true;
    return 0;
  }
  if (t->request->bodySink) {
    if (auto st = t->request->bodySink(t->response, std::string_view(data, n)); !st) {
      t->sinkError = st.error();
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

// Enforces the wait for the answer's first line once the request is out.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sawStatusLine) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const bool sent = pretransfer > 0 && (ulTotal <= 0 || ulNow >= ulTotal);
  if (!sent) return 0;
  const auto now = Clock::now();
  if (!t->waitingSince) {
    t->waitingSince = now;
    return 0;
  }
  if (now - *t->waitingSince >= t->headerTimeout) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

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
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

struct HttpClient::Impl {
  explicit Impl(const HttpClientOptions& o)
      : pool(share, std::max<size_t>(o.maxIdleConnsPerHost, 1), o.idleConnTimeout), limiter(o.maxConnsPerHost) {}
  http_detail::SharedCaches share;
  http_detail::HandlePool pool;
  http_detail::HostLimiter limiter;
};

HttpClient::HttpClient(HttpClientOptions options, std::unique_ptr<Impl> impl)
    : options_(std::move(options)), impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  initHttpGlobal();
  auto impl = std::make_unique<Impl>(options);
  if (impl->share.handle() == nullptr) return fail("failed to initialise the HTTP client");
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(options), std::move(impl)));
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const std::string op = methodErrorName(req.method);
  auto transportError = [&](std::string_view url, std::string_view reason) {
    return fail(fmt::format("{} \"{}\": {}", op, redactUrl(url), reason));
  };

  auto parsed = parseUrl(req.url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return transportError(req.url, fmt::format("unsupported protocol scheme \"{}\"", parsed->scheme));
  }
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(":\r\n \t") != std::string::npos) {
      return transportError(req.url, fmt::format("invalid header field name \"{}\"", k));
    }
    if (v.find_first_of("\r\n") != std::string::npos) {
      return transportError(req.url, fmt::format("invalid header field value for \"{}\"", k));
    }
  }

  const auto timeout = req.timeout.value_or(options_.requestTimeout);
  const auto start = Clock::now();
  // Without a limit, a far deadline (the maximum time point overflows in waits).
  const auto deadline = timeout.count() > 0 ? start + timeout : start + std::chrono::hours(24 * 365);

  if (!impl_->limiter.acquire(parsed->hostKey, deadline)) {
    return transportError(req.url, "timeout waiting for a free connection to the host");
  }
  struct SlotGuard {
    http_detail::HostLimiter& l;
    const std::string& host;
    ~SlotGuard() { l.release(host); }
  } slot{impl_->limiter, parsed->hostKey};

  CURL* h = impl_->pool.take();
  if (h == nullptr) return transportError(req.url, "failed to create a transfer");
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
  Transfer t;
  t.handle = h;
  t.request = &req;
  t.headerTimeout = options_.responseHeaderTimeout;
  t.maxBody = req.maxBodyBytes.value_or(options_.maxResponseBodyBytes);
  t.maxHeaders = options_.maxResponseHeaderBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may go from http to https but never back: the request may
  // carry a key that must not travel in the clear.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, parsed->scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy.c_str());
  if (timeout.count() > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  if (options_.keepAlive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepAlive.count()));
  }
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(options_.expectContinueTimeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idleConnTimeout.count()));
  const size_t perHandle = std::max<size_t>(options_.maxIdleConns / std::max<size_t>(options_.maxIdleConnsPerHost, 1), 1);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(perHandle));
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   options_.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (options_.stopAfterRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(options_.stopAfterRedirects - 1));
  }
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.userAgent.c_str());
  curl_blob caBlob{};
  if (options_.caPem) {
    caBlob.data = const_cast<char*>(options_.caPem->data());
    caBlob.len = options_.caPem->size();
    caBlob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &caBlob);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  }
  if (options_.tls12Minimum) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (req.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.auth->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.auth->password.c_str());
  }

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    } else if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  }

  curl_slist* raw = nullptr;
  auto add = [&raw](const std::string& line) { raw = curl_slist_append(raw, line.c_str()); };
  for (const auto& [k, v] : req.headers) add(v.empty() ? k + ";" : k + ": " + v);
  // Only what the caller asked for: no default Accept, form Content-Type or
  // automatic "Expect: 100-continue".
  if (!hasHeader(req.headers, "Accept")) add("Accept:");
  if (req.body && !hasHeader(req.headers, "Content-Type")) add("Content-Type:");
  if (!hasHeader(req.headers, "Expect")) add("Expect:");
  std::unique_ptr<curl_slist, SlistFree> headers(raw);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (t.headerTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  const CURLcode rc = curl_easy_perform(h);

  long redirects = 0;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string currentUrl = (redirects > 0 && effective != nullptr) ? std::string(effective) : req.url;

  if (rc != CURLE_OK) {
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      return transportError(next != nullptr ? std::string(next) : currentUrl,
                            fmt::format("stopped after {} redirects", options_.stopAfterRedirects));
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.headerTimedOut) {
      return transportError(currentUrl, "timeout awaiting response headers");
    }
    if (rc == CURLE_WRITE_ERROR && t.sinkError) return fail(*t.sinkError);
    if (t.bodyTooLarge) return transportError(currentUrl, fmt::format("response body larger than {} bytes", t.maxBody));
    if (t.headersTooLarge) {
      return transportError(currentUrl, fmt::format("response headers larger than {} bytes", t.maxHeaders));
    }
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && parsed->scheme == "https") {
      return transportError(currentUrl, "refusing to follow a redirect that leaves https");
    }
    return transportError(currentUrl, errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc));
  }

  HttpResponse& r = t.response;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  r.status = code;
  if (r.reason.empty()) r.reason = std::string(httpStatusText(code));
  r.statusLine = fmt::format("{} {}", code, r.reason);
  r.url = effective != nullptr ? std::string(effective) : req.url;
  return std::move(r);
}

}  // namespace halvora
