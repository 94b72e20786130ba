// A GET whose answer may be far larger than what the agent should hold in
// memory: the body of a 200 answer is handed to a sink as it arrives and
// hashed on the way, within a size bound and an overall time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http/http_transport.h"

namespace halvora {

struct DownloadLimits {
  // Body bytes of any answer; more fail the download with the client's
  // "response body larger than N bytes".
  size_t maxBytes = 0;
  // The whole request, the body included.
  std::chrono::milliseconds timeout{0};
};

struct Download {
  long status = 0;     // of the final answer
  uint64_t bytes = 0;  // of a 200 answer's body, all given to the sink
  std::string sha256;  // of those bytes, lower-case hex
  std::string url;     // that answered, after redirects
};

// The body of an answer other than 200 is read and dropped, never given to
// the sink. Transport failures, the bounds and the sink's errors are errors.
[[nodiscard]] Result<Download> download(HttpTransport& http, const std::string& url, const DownloadLimits& limits,
                                        const std::function<Status(std::string_view)>& sink);

}  // namespace halvora
