// ProcessInstance: the single-instance accessor of a process-wide service
// (registry, settings, server client, metrics). The agent's composition root
// binds its own objects here for the commands that reach them this way; a
// program without a root (a test, a tool) gets an instance made on first use
// that lives until the process ends.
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

  // The bound object, else the instance made by make() (which returns a new
  // T*) on first use.
  template <class Make>
  T& get(Make&& make) {
    if (T* p = bound_.load(std::memory_order_acquire)) return *p;
    if (T* p = instance_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(creation_);
    if (T* p = instance_.load(std::memory_order_relaxed)) return *p;
    T* created = make();
    instance_.store(created, std::memory_order_release);
    return *created;
  }

  // Makes `owned` (which its owner keeps alive while bound) the instance;
  // nullptr unbinds. Bind before other threads ask for the instance.
  void bind(T* owned) { bound_.store(owned, std::memory_order_release); }

 private:
  std::atomic<T*> bound_{nullptr};
  std::atomic<T*> instance_{nullptr};
  std::mutex creation_;
};

}  // namespace halvora
