#include "core/thread_group.h"

#include <algorithm>

namespace halvora {

ThreadGroup::~ThreadGroup() {
  requestStop();
  joinAll();
}

void ThreadGroup::start(std::string name, Body body) {
  std::list<Member> finished;
  std::lock_guard lock(mu_);
  for (auto it = members_.begin(); it != members_.end();) {
    auto next = std::next(it);
    if (it->finished) finished.splice(finished.end(), members_, it);
    it = next;
  }
  const uint64_t id = nextId_++;
  members_.push_back(Member{id, std::move(name), {}, false});
  try {
    // The new thread's finish() waits for this lock, so its entry is
    // complete before it can be marked.
    members_.back().thread = std::jthread([this, id, token = stop_.get_token(), body = std::move(body)] {
      body(token);
      finish(id);
    });
  } catch (...) {
    members_.pop_back();
    throw;
  }
  // `finished` joins threads that have only their return left.
}

size_t ThreadGroup::running() const {
  return static_cast<size_t>(
      std::count_if(members_.begin(), members_.end(), [](const Member& m) { return !m.finished; }));
}

void ThreadGroup::finish(uint64_t id) {
  std::lock_guard lock(mu_);
  for (Member& m : members_) {
    if (m.id == id) m.finished = true;
  }
  if (running() == 0) {
    idle_.notify_all();
    wake_.request_stop();
  }
}

void ThreadGroup::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running() == 0; });
}

std::vector<std::string> ThreadGroup::waitUntil(Clock& clock, Clock::Instant deadline) {
  for (;;) {
    std::stop_source wake;
    {
      std::lock_guard lock(mu_);
      if (running() == 0) return {};
      wake_ = wake;
    }
    if (clock.sleepUntil(deadline, wake.get_token())) break;
  }
  std::lock_guard lock(mu_);
  std::vector<std::string> left;
  for (const Member& m : members_) {
    if (!m.finished) left.push_back(m.name);
  }
  return left;
}

void ThreadGroup::joinAll() {
  std::list<Member> all;
  {
    std::lock_guard lock(mu_);
    all.swap(members_);
  }
  // The jthreads join as `all` goes. Their stop is not requested here: a
  // join waits for a thread's own end.
  for (Member& m : all) {
    if (m.thread.joinable()) m.thread.join();
  }
}

}  // namespace halvora
