// How HttpClient words its failures. Internal to core/http.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/http_client.h"
#include "core/http/http_transfer.h"

namespace halvora::http_detail {

// `Post "https://host/path": reason`, with the URL's user information hidden.
Error transportError(std::string_view method, std::string_view url, std::string_view reason);

// The error of a transfer that ended with rc != CURLE_OK: the bounds and the
// header wait the callbacks enforced, the redirect rules, a sink's own
// error, or else libcurl's reason. currentUrl is the URL last requested.
Error transferError(CURLcode rc, const Transfer& t, const HttpClientOptions& options, std::string_view scheme,
                    const std::string& currentUrl);

}  // namespace halvora::http_detail
