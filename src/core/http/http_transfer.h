// One transfer of HttpClient: what its libcurl callbacks share, and the
// callbacks themselves (the answer's head and body, the bounds on both, and
// the wait for the answer's first line). Internal to core/http.
//
// Not thread-safe: a Transfer belongs to the one call that runs it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "core/http/http_transport.h"

namespace halvora::http_detail {

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl keeps pointers to the error buffer, the header list, the CA blob
// and the Transfer itself until the transfer ends: it may not move.
struct Transfer {
  Transfer(CURL* h, Clock& c, const HttpRequest& req) : handle(h), clock(&c), request(&req) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle;
  Clock* clock;  // steady time for the wait for the answer's head
  const HttpRequest* request;
  HttpResponse response;

  char errorBuffer[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistFree> headerList;
  curl_blob caBlob{};

  std::chrono::milliseconds headerTimeout{0};
  bool sawStatusLine = false;  // of the answer currently awaited
  std::optional<Clock::Instant> waitingSince;
  bool headerTimedOut = false;
  std::optional<Error> sinkError;
  size_t maxBody = 0;
  size_t bodyBytes = 0;
  bool bodyTooLarge = false;
  size_t maxHeaders = 0;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
};

// libcurl callbacks; user is the Transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);
int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);

}  // namespace halvora::http_detail
