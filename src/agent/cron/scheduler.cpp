#include "agent/cron/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "agent/cron/splay.h"
#include "core/heap.h"
#include "core/log.h"

namespace halvora::cron {

// Counts job runs in flight. Shared with every run's thread, so a finishing
// run never touches a scheduler that is already gone.
class Scheduler::RunTracker {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }
  void waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

Scheduler::Scheduler(Clock& clock, HealthRecorder* health)
    : clock_(clock), health_(health), runs_(std::make_shared<RunTracker>()) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::add(std::unique_ptr<Schedule> schedule, Job job) {
  addNamed("", std::move(schedule), [job = std::move(job)] {
    job();
    return true;
  });
}

Result<bool> Scheduler::add(std::string name, std::string_view expression, CheckedJob job,
                            std::chrono::seconds calendarOffset) {
  auto schedule = parseSchedule(expression);
  if (!schedule) return fail(schedule.error());
  const bool calendar = !(*schedule)->isInterval();
  addNamed(std::move(name), calendar ? delaySchedule(std::move(*schedule), calendarOffset) : std::move(*schedule),
           std::move(job));
  return calendar;
}

void Scheduler::addNamed(std::string name, std::unique_ptr<Schedule> schedule, CheckedJob job) {
  std::lock_guard lock(mu_);
  Entry entry{std::move(name), std::move(schedule), std::make_shared<const CheckedJob>(std::move(job)), std::nullopt,
              std::make_shared<std::atomic<int>>(0)};
  if (started_) {
    entry.next = entry.schedule->next(clock_.now());
    wake_.request_stop();
  }
  entries_.push_back(std::move(entry));
}

Status Scheduler::add(std::string_view expression, Job job) {
  auto schedule = parseSchedule(expression);
  if (!schedule) return fail(schedule.error());
  add(std::move(*schedule), std::move(job));
  return {};
}

Result<bool> Scheduler::add(std::string_view expression, Job job, std::chrono::seconds calendarOffset) {
  auto schedule = parseSchedule(expression);
  if (!schedule) return fail(schedule.error());
  const bool calendar = !(*schedule)->isInterval();
  add(calendar ? delaySchedule(std::move(*schedule), calendarOffset) : std::move(*schedule), std::move(job));
  return calendar;
}

void Scheduler::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  const auto now = clock_.now();
  for (Entry& entry : entries_) entry.next = entry.schedule->next(now);
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.request_stop();
  }
  {
    std::lock_guard lock(stopMu_);
    if (thread_.joinable()) thread_.join();
  }
  runs_->waitIdle();
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Seconds now = std::chrono::floor<std::chrono::seconds>(clock_.now());
    Clock::Instant wakeAt = Clock::Instant::max();
    for (Entry& entry : entries_) {
      if (entry.next && *entry.next <= now) {
        launch(entry);
        entry.next = entry.schedule->nextAfterRun(*entry.next, now);
      }
      if (entry.next) wakeAt = std::min<Clock::Instant>(wakeAt, *entry.next);
    }
    std::stop_source wake;
    wake_ = wake;
    lock.unlock();
    clock_.sleepUntil(wakeAt, wake.get_token());
    lock.lock();
  }
}

void Scheduler::launch(Entry& entry) {
  // Runs of one job may overlap, but a job that never finishes (a program
  // that hangs) must not pile up threads without end.
  if (entry.inFlight->load() >= kMaxRunsInFlight) {
    logf("Skipping a scheduled run: {} earlier runs of the job are still in flight", kMaxRunsInFlight);
    if (health_ != nullptr && !entry.name.empty()) health_->JobSkipped(entry.name);
    return;
  }
  runs_->begin();
  entry.inFlight->fetch_add(1);
  HealthRecorder* health = entry.name.empty() ? nullptr : health_;
  if (health != nullptr) health->JobStarted(entry.name);
  try {
    std::thread([job = entry.job, inFlight = entry.inFlight, runs = runs_, health, name = entry.name] {
      const auto started = std::chrono::steady_clock::now();
      const bool ok = (*job)();
      if (health != nullptr) {
        health->JobRun(name, ok, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      }
      // A job is a burst of work between idle times: what it freed goes
      // back to the system rather than staying in the heap.
      releaseFreedHeap();
      inFlight->fetch_sub(1);
      runs->end();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (resource limits): this run is lost, the schedule
    // goes on.
    if (health != nullptr) health->JobRun(entry.name, false, 0);
    entry.inFlight->fetch_sub(1);
    runs_->end();
  }
}

}  // namespace halvora::cron
