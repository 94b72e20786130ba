/*
 * Keeps curl handles and per-host request counts between requests. A caller takes a handle from
 * HandlePool and gives it back afterwards; new handles are attached to the share in SharedCaches,
 * so DNS answers and TLS sessions carry over between them. HostLimiter works independently of the
 * pool, and each successful acquire needs one release. Both classes guard their state with a mutex
 * and let go of it before closing handles or sleeping.
 */
#include "core/http/connection_pool.h"

#include <algorithm>

namespace halvora::http_detail {

SharedCaches::SharedCaches() : share_(curl_share_init()) {
  if (share_ == nullptr) return;
  // Without its locks the share is unsafe across threads: any refusal
  // leaves no share at all, which HttpClient::create reports.
  const bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
}

SharedCaches::~SharedCaches() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void SharedCaches::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // data is libcurl's number for the kind of cached data, so DNS answers and TLS sessions have
  // separate mutexes.
  static_cast<SharedCaches*>(self)->locks_[static_cast<size_t>(data)].lock();
}

void SharedCaches::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<SharedCaches*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

HandlePool::HandlePool(const SharedCaches& share, Clock& clock, size_t maxIdle, std::chrono::seconds idleLimit)
    : share_(share), clock_(clock), maxIdle_(maxIdle), idleLimit_(idleLimit) {}

HandlePool::~HandlePool() {
  for (auto& i : idle_) curl_easy_cleanup(i.handle);
}

CURL* HandlePool::take() {
  std::vector<CURL*> stale;
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.now();
    size_t keepFrom = 0;
    // idle_ is ordered oldest first, so the stale handles form a prefix and the scan can stop at
    // the first fresh one. A handle idle for exactly idleLimit_ is still reused.
    while (keepFrom < idle_.size() && now - idle_[keepFrom].since > idleLimit_) {
      stale.push_back(idle_[keepFrom].handle);
      ++keepFrom;
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    if (!idle_.empty()) {
      h = idle_.back().handle;
      idle_.pop_back();
    }
  }
  // Closing connections may block on the network: outside the lock.
  for (CURL* s : stale) curl_easy_cleanup(s);
  if (h != nullptr) return h;
  h = curl_easy_init();
  if (h != nullptr && share_.handle() != nullptr && curl_easy_setopt(h, CURLOPT_SHARE, share_.handle()) != CURLE_OK) {
    curl_easy_cleanup(h);
    return nullptr;
  }
  return h;
}

void HandlePool::give(CURL* h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(Idle{h, clock_.now()});
      return;
    }
  }
  curl_easy_cleanup(h);
}

bool HostLimiter::busy(const std::string& host) const {
  auto it = inFlight_.find(host);
  return it != inFlight_.end() && it->second >= max_;
}

bool HostLimiter::acquire(const std::string& host, Clock::Instant deadline) {
  if (max_ == 0) return true;
  std::unique_lock lock(mu_);
  // The slot is checked before the deadline, so a free one is granted even when the deadline has
  // passed. After a wake-up the loop checks again, since another waiter may have taken the slot.
  while (busy(host)) {
    if (clock_.now() >= deadline) return false;
    // A release between unlocking and sleeping is not lost: a stop
    // requested before the sleep ends it at once.
    std::stop_source wake;
    waiters_.push_back(&wake);
    lock.unlock();
    clock_.sleepUntil(deadline, wake.get_token());
    lock.lock();
    // wake is destroyed at the end of this pass, so its pointer must leave waiters_ first;
    // release() uses these pointers only under mu_.
    std::erase(waiters_, &wake);
  }
  ++inFlight_[host];
  return true;
}

void HostLimiter::release(const std::string& host) {
  if (max_ == 0) return;
  std::lock_guard lock(mu_);
  // Erasing at zero keeps the map down to hosts with requests in flight.
  if (--inFlight_[host] == 0) inFlight_.erase(host);
  for (std::stop_source* w : waiters_) w->request_stop();
}

}  // namespace halvora::http_detail
