/*
 * Streams the body of a 200 answer to the caller's sink while counting and hashing it, so size and
 * digest are ready without reading the data again.
 */
#include "core/http/download.h"

#include "core/sha256.h"

namespace halvora {

Result<Download> download(HttpTransport& http, const std::string& url, const DownloadLimits& limits,
                          const std::function<Status(std::string_view)>& sink) {
  Sha256 hash;
  uint64_t bytes = 0;
  HttpRequest req;
  req.url = url;
  req.timeout = limits.timeout;
  req.maxBodyBytes = limits.maxBytes;
  req.bodySink = [&](const HttpResponse& head, std::string_view piece) -> Status {
    // Bodies of other answers are dropped but not refused, so the caller still gets the status and
    // no error page reaches the sink.
    if (head.status != 200) return {};
    hash.update(piece);
    bytes += piece.size();
    return sink(piece);
  };
  auto answer = http.Do(req);
  if (!answer) return fail(answer.error());
  Download d;
  d.status = answer->status;
  d.url = answer->url;
  if (d.status == 200) {
    d.bytes = bytes;
    d.sha256 = hash.hexDigest();
  }
  return d;
}

}  // namespace halvora
