/*
 * Translates a request and the client's options into libcurl settings: connection first, then TLS,
 * authentication and method, and last headers and callbacks. The first refused option ends the
 * sequence with its error. Some options are set only in certain cases, so the handle must come
 * freshly reset, or a setting of an earlier request would stay in force. The error buffer, CA
 * data, body and header list are kept by pointer, so the Transfer, the request and the options
 * must stay in place until the transfer ends.
 */
#include "core/http/http_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/strings.h"

namespace halvora::http_detail {

namespace {

// Checks one option's result; the macro keeps libcurl's compile-time type
// check of the value and names the option.
#define HALVORA_SETOPT(handle, option, value)                                                 \
  do {                                                                                        \
    if (const CURLcode rc_ = curl_easy_setopt(handle, option, value); rc_ != CURLE_OK) {      \
      return fail(fmt::format("setting {} failed: {}", #option, curl_easy_strerror(rc_))); \
    }                                                                                         \
  } while (false)

// Case is ignored, so a caller's "content-type" also counts and is not suppressed below.
bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

Status setConnection(CURL* h, Transfer& t, const HttpClientOptions& o, std::string_view scheme,
                     std::optional<std::chrono::milliseconds> timeLeft) {
  HALVORA_SETOPT(h, CURLOPT_URL, t.request->url.c_str());
  // Keeps libcurl from using signals for its time limits, which would not work in a process with
  // several threads.
  HALVORA_SETOPT(h, CURLOPT_NOSIGNAL, 1L);
  HALVORA_SETOPT(h, CURLOPT_ERRORBUFFER, t.errorBuffer);
  HALVORA_SETOPT(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may go from http to https but never back: the request may
  // carry a key that must not travel in the clear.
  HALVORA_SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme == "https" ? "https" : "http,https");
  // An empty string, unlike an unset option, also stops libcurl from reading the proxy environment
  // variables.
  HALVORA_SETOPT(h, CURLOPT_PROXY, o.proxy.c_str());
  // Zero would mean no limit to libcurl, so a used-up limit becomes 1 ms and fails quickly.
  if (timeLeft) HALVORA_SETOPT(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(timeLeft->count(), 1)));
  HALVORA_SETOPT(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  if (o.keepAlive.count() > 0) {
    HALVORA_SETOPT(h, CURLOPT_TCP_KEEPALIVE, 1L);
    HALVORA_SETOPT(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAlive.count()));
    HALVORA_SETOPT(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAlive.count()));
  }
  HALVORA_SETOPT(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinueTimeout.count()));
  HALVORA_SETOPT(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleConnTimeout.count()));
  // With the defaults, 100 / 10 gives 10 connections per handle. The inner max prevents a division
  // by zero, and the outer one keeps at least one connection.
  const size_t perHandle = std::max<size_t>(o.maxIdleConns / std::max<size_t>(o.maxIdleConnsPerHost, 1), 1);
  HALVORA_SETOPT(h, CURLOPT_MAXCONNECTS, static_cast<long>(perHandle));
  // HTTP/2 is a preference: a libcurl built without it refuses the option,
  // and the request then speaks HTTP/1.1 instead of failing.
  if (!o.http2 || curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) != CURLE_OK) {
    HALVORA_SETOPT(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (o.stopAfterRedirects > 0) {
    HALVORA_SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
    // libcurl counts redirects, the option counts requests: 10 allows 9 redirects, and the tenth
    // fails with CURLE_TOO_MANY_REDIRECTS.
    HALVORA_SETOPT(h, CURLOPT_MAXREDIRS, static_cast<long>(o.stopAfterRedirects - 1));
  }
  // Also makes libcurl unpack the answer, so onBody sees and counts the decompressed bytes.
  HALVORA_SETOPT(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  HALVORA_SETOPT(h, CURLOPT_USERAGENT, o.userAgent.c_str());
  return {};
}

Status setTls(CURL* h, Transfer& t, const HttpClientOptions& o) {
  if (o.caPem) {
    t.caBlob.data = const_cast<char*>(o.caPem->data());
    t.caBlob.len = o.caPem->size();
    // The blob points straight into the options' string, which therefore must not change during
    // the transfer.
    t.caBlob.flags = CURL_BLOB_NOCOPY;
    // Clears the default CA file and directory, so that only the given certificates are trusted.
    HALVORA_SETOPT(h, CURLOPT_CAINFO, nullptr);
    HALVORA_SETOPT(h, CURLOPT_CAPATH, nullptr);
    HALVORA_SETOPT(h, CURLOPT_CAINFO_BLOB, &t.caBlob);
  }
  if (o.caPem || o.tls12Minimum) HALVORA_SETOPT(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  return {};
}

Status setAuthAndMethod(CURL* h, const HttpRequest& req) {
  if (req.auth) {
    HALVORA_SETOPT(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    HALVORA_SETOPT(h, CURLOPT_USERNAME, req.auth->username.c_str());
    HALVORA_SETOPT(h, CURLOPT_PASSWORD, req.auth->password.c_str());
  }
  if (req.method == "GET" && !req.body) {
    HALVORA_SETOPT(h, CURLOPT_HTTPGET, 1L);
    return {};
  }
  if (req.method == "HEAD") {
    // Tells libcurl not to wait for a body, which an answer to HEAD never has even if it states a
    // length.
    HALVORA_SETOPT(h, CURLOPT_NOBODY, 1L);
    return {};
  }
  if (req.method == "POST") {
    HALVORA_SETOPT(h, CURLOPT_POST, 1L);
  } else {
    // Setting POSTFIELDS below switches the handle to POST; the custom name keeps the request's
    // own method, such as PUT or a GET with a body, on the wire.
    HALVORA_SETOPT(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets the body contain zero bytes, where libcurl would otherwise stop at
    // the first one. The data itself is not copied.
    HALVORA_SETOPT(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    HALVORA_SETOPT(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    // Without data set, libcurl would ask its read callback for a POST body; this sends an empty
    // one with length 0.
    HALVORA_SETOPT(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    HALVORA_SETOPT(h, CURLOPT_POSTFIELDS, "");
  }
  return {};
}

Status setHeadersAndCallbacks(CURL* h, Transfer& t) {
  const HttpRequest& req = *t.request;
  std::vector<std::string> lines;
  // For libcurl "Name:" removes a header, while "Name;" sends it with an empty value, which is
  // what an empty value here asks for.
  for (const auto& [k, v] : req.headers) lines.push_back(v.empty() ? k + ";" : k + ": " + v);
  // Only what the caller asked for: no default Accept, form Content-Type or
  // automatic "Expect: 100-continue".
  if (!hasHeader(req.headers, "Accept")) lines.emplace_back("Accept:");
  if (req.body && !hasHeader(req.headers, "Content-Type")) lines.emplace_back("Content-Type:");
  if (!hasHeader(req.headers, "Expect")) lines.emplace_back("Expect:");
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(t.headerList.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory building the request headers");
    // Appending returns the list's head: new only for the first line.
    if (!t.headerList) t.headerList.reset(grown);
  }
  HALVORA_SETOPT(h, CURLOPT_HTTPHEADER, t.headerList.get());

  HALVORA_SETOPT(h, CURLOPT_HEADERFUNCTION, &onHeader);
  HALVORA_SETOPT(h, CURLOPT_HEADERDATA, &t);
  HALVORA_SETOPT(h, CURLOPT_WRITEFUNCTION, &onBody);
  HALVORA_SETOPT(h, CURLOPT_WRITEDATA, &t);
  if (t.headerTimeout.count() > 0) {
    // libcurl calls onProgress only with NOPROGRESS off, so the callback runs just for clients
    // that set a header timeout.
    HALVORA_SETOPT(h, CURLOPT_NOPROGRESS, 0L);
    HALVORA_SETOPT(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    HALVORA_SETOPT(h, CURLOPT_XFERINFODATA, &t);
  }
  return {};
}

#undef HALVORA_SETOPT

}  // namespace

Status setRequestOptions(Transfer& t, const HttpClientOptions& options, std::string_view scheme,
                         std::optional<std::chrono::milliseconds> timeLeft) {
  CURL* h = t.handle;
  if (auto st = setConnection(h, t, options, scheme, timeLeft); !st) return st;
  if (auto st = setTls(h, t, options); !st) return st;
  if (auto st = setAuthAndMethod(h, *t.request); !st) return st;
  return setHeadersAndCallbacks(h, t);
}

}  // namespace halvora::http_detail
