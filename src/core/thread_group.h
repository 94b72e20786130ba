// ThreadGroup: threads that one owner starts and ends. Each runs under a
// name, gets the group's stop token, and is joined by the group: as soon as
// it has finished (at the next start), or at the end. A stop can wait for
// the threads with a bound and learn which ones are still going.
//
// Thread-safe. The destructor requests the stop and joins every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <condition_variable>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace halvora {

class ThreadGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts body on a thread of its own. Throws std::system_error when no
  // thread can be had.
  void start(std::string name, Body body);

  // The stop every thread of the group is given.
  void requestStop() { stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Waits for every thread to finish.
  void waitIdle();
  // Waits until `deadline` on `clock` at most; the names of the threads still
  // going then (empty: all finished).
  std::vector<std::string> waitUntil(Clock& clock, Clock::Instant deadline);
  // Joins every thread, waiting for those still going.
  void joinAll();

 private:
  struct Member {
    uint64_t id;
    std::string name;
    std::jthread thread;
    bool finished;
  };

  size_t running() const;  // REQUIRES: mu_ held
  void finish(uint64_t id);

  std::stop_source stop_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::list<Member> members_;  // guarded by mu_
  uint64_t nextId_ = 0;        // guarded by mu_
  std::stop_source wake_;      // guarded by mu_; ends a bounded wait early
};

}  // namespace halvora
