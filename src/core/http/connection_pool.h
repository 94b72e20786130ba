// The pieces of HttpClient that keep connections between requests: the
// shared DNS and TLS-session cache, the pool of idle curl handles (each
// holding its open connections), and the per-host limit of requests in
// flight.
//
// Thread-safe; internal to core/http.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halvora::http_detail {

// A curl share handle for DNS answers and TLS sessions, with its locks.
// Connections themselves are not shared: libcurl does not support using one
// shared connection cache from several threads at once.
class SharedCaches {
 public:
  SharedCaches();
  ~SharedCaches();
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;
  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Idle curl handles, newest first. A handle keeps its connections open while
// it waits; a handle idle for longer than the idle limit is closed instead of
// being reused, and at most maxIdle handles are kept.
class HandlePool {
 public:
  // REQUIRES: share outlives the pool.
  HandlePool(const SharedCaches& share, size_t maxIdle, std::chrono::seconds idleLimit);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle for one request (reused or new); nullptr if libcurl fails.
  CURL* take();
  // Returns a handle after its request.
  void give(CURL* h);

 private:
  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };
  const SharedCaches& share_;
  const size_t maxIdle_;
  const std::chrono::seconds idleLimit_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // oldest first
};

// Counts requests in flight per host key and makes further ones wait while a
// host has max of them. max 0: no limit.
class HostLimiter {
 public:
  explicit HostLimiter(size_t max) : max_(max) {}
  // False when the deadline passed before a slot was free.
  bool acquire(const std::string& host, std::chrono::steady_clock::time_point deadline);
  void release(const std::string& host);

 private:
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> inFlight_;
};

}  // namespace halvora::http_detail
