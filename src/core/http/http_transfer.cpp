#include "core/http/http_transfer.h"

#include <string_view>

#include "core/strings.h"

namespace halvora::http_detail {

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
  const auto now = t->clock->now();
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

}  // namespace halvora::http_detail
