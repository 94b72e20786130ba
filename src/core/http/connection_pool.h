// The pieces of HttpClient that keep connections between requests: the
// shared DNS and TLS-session cache, the pool of idle curl handles (each
// holding its open connections), and the per-host limit of requests in
// flight. Steady time (idle ages, waits for a free slot) comes from the
// Clock they are given, so tests drive it.
//
// Thread-safe; internal to core/http.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"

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
  // REQUIRES: share and clock outlive the pool.
  HandlePool(const SharedCaches& share, Clock& clock, size_t maxIdle, std::chrono::seconds idleLimit);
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
    Clock::Instant since;
  };
  const SharedCaches& share_;
  Clock& clock_;
  const size_t maxIdle_;
  const std::chrono::seconds idleLimit_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // oldest first
};

// Counts requests in flight per host key and makes further ones wait while a
// host has max of them. max 0: no limit. A waiter sleeps on the clock until
// its deadline; a release wakes every waiter to look again.
class HostLimiter {
 public:
  // REQUIRES: clock outlives the limiter.
  HostLimiter(Clock& clock, size_t max) : clock_(clock), max_(max) {}
  // False when the deadline (on the clock) passed before a slot was free.
  bool acquire(const std::string& host, Clock::Instant deadline);
  void release(const std::string& host);

 private:
  bool busy(const std::string& host) const;  // REQUIRES: mu_ held

  Clock& clock_;
  const size_t max_;
  std::mutex mu_;
  std::map<std::string, size_t> inFlight_;
  std::vector<std::stop_source*> waiters_;  // woken by release()
};

}  // namespace halvora::http_detail
