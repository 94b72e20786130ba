/*
 * Words the failures of a transfer. A callback that stops a transfer leaves libcurl with only a
 * general code, so transferError also reads the flags the callbacks set in Transfer. It tests the
 * specific causes first and falls back on libcurl's own text.
 */
#include "core/http/http_errors.h"

#include <fmt/format.h>

namespace halvora::http_detail {

Error transportError(std::string_view method, std::string_view url, std::string_view reason) {
  return Error(fmt::format("{} \"{}\": {}", methodErrorName(method), redactUrl(url), reason));
}

Error transferError(CURLcode rc, const Transfer& t, const HttpClientOptions& options, std::string_view scheme,
                    const std::string& currentUrl) {
  const std::string_view method = t.request->method;
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    char* next = nullptr;
    curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_URL, &next);
    // Names the redirect target that was not requested any more, if libcurl knows it.
    return transportError(method, next != nullptr ? std::string(next) : currentUrl,
                          fmt::format("stopped after {} redirects", options.stopAfterRedirects));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.headerTimedOut) {
    return transportError(method, currentUrl, "timeout awaiting response headers");
  }
  // Passed on unchanged, without method or URL, so the caller gets back exactly what its sink
  // returned.
  if (rc == CURLE_WRITE_ERROR && t.sinkError) return *t.sinkError;
  if (t.bodyTooLarge) return transportError(method, currentUrl, fmt::format("response body larger than {} bytes", t.maxBody));
  if (t.headersTooLarge) {
    return transportError(method, currentUrl, fmt::format("response headers larger than {} bytes", t.maxHeaders));
  }
  // Do() has already refused other schemes for the first URL, so only a redirect can end up here.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && scheme == "https") {
    return transportError(method, currentUrl, "refusing to follow a redirect that leaves https");
  }
  return transportError(method, currentUrl,
                        t.errorBuffer[0] != '\0' ? std::string_view(t.errorBuffer) : curl_easy_strerror(rc));
}

}  // namespace halvora::http_detail
