// ProcessInstance: the one instance of a process-wide service (registry,
// settings, server client, metrics), created on first use and never
// destroyed, since detached threads may use it until the process ends.
//
// First use is double-checked: an acquire load finds an existing instance
// without a lock; otherwise the creation lock is taken, checked again, and
// the instance made once, also when threads race for the first use.
//
// Thread-safe. Declare one ProcessInstance<T> per service at namespace scope
// (it is constant-initialised, so it is usable before main).
#pragma once

#include <atomic>
#include <mutex>

namespace halvora {

template <class T>
class ProcessInstance {
 public:
  constexpr ProcessInstance() = default;
  ProcessInstance(const ProcessInstance&) = delete;
  ProcessInstance& operator=(const ProcessInstance&) = delete;

  // The instance, made by make() (which returns a new T*) on first use.
  template <class Make>
  T& get(Make&& make) {
    if (T* p = instance_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(creation_);
    if (T* p = instance_.load(std::memory_order_relaxed)) return *p;
    T* created = make();
    instance_.store(created, std::memory_order_release);
    return *created;
  }

 private:
  std::atomic<T*> instance_{nullptr};
  std::mutex creation_;
};

}  // namespace halvora
