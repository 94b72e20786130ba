#include "core/http/connection_pool.h"

namespace halvora::http_detail {

SharedCaches::SharedCaches() : share_(curl_share_init()) {
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

SharedCaches::~SharedCaches() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void SharedCaches::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<SharedCaches*>(self)->locks_[static_cast<size_t>(data)].lock();
}

void SharedCaches::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<SharedCaches*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

HandlePool::HandlePool(const SharedCaches& share, size_t maxIdle, std::chrono::seconds idleLimit)
    : share_(share), maxIdle_(maxIdle), idleLimit_(idleLimit) {}

HandlePool::~HandlePool() {
  for (auto& i : idle_) curl_easy_cleanup(i.handle);
}

CURL* HandlePool::take() {
  std::vector<CURL*> stale;
  CURL* h = nullptr;
  {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    size_t keepFrom = 0;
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
  if (h != nullptr && share_.handle() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_.handle());
  return h;
}

void HandlePool::give(CURL* h) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) {
      idle_.push_back(Idle{h, std::chrono::steady_clock::now()});
      return;
    }
  }
  curl_easy_cleanup(h);
}

bool HostLimiter::acquire(const std::string& host, std::chrono::steady_clock::time_point deadline) {
  if (max_ == 0) return true;
  std::unique_lock lock(mu_);
  auto busy = [&] {
    auto it = inFlight_.find(host);
    return it != inFlight_.end() && it->second >= max_;
  };
  if (!cv_.wait_until(lock, deadline, [&] { return !busy(); })) return false;
  ++inFlight_[host];
  return true;
}

void HostLimiter::release(const std::string& host) {
  if (max_ == 0) return;
  {
    std::lock_guard lock(mu_);
    if (--inFlight_[host] == 0) inFlight_.erase(host);
  }
  cv_.notify_all();
}

}  // namespace halvora::http_detail
