// The libcurl options of one HttpClient request. Every option's result is
// checked: a refused option ends the request with "setting CURLOPT_X
// failed: <libcurl's reason>" instead of a transfer that quietly runs
// without it (no CA bundle, no redirect rule, no size bound...).
// Internal to core/http.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/http/http_client.h"
#include "core/http/http_transfer.h"

namespace halvora::http_detail {

// Sets every option of the request on a freshly reset handle: the URL and
// protocols, time limits (timeLeft: what is left of the request's limit, if
// it has one), connection reuse, TLS, authentication, method and body,
// headers and the callbacks into t. REQUIRES: t outlives the transfer.
[[nodiscard]] Status setRequestOptions(Transfer& t, const HttpClientOptions& options, std::string_view scheme,
                                       std::optional<std::chrono::milliseconds> timeLeft);

}  // namespace halvora::http_detail
