// Scheduler: runs jobs at the activation times of their schedules.
//
// Each due job runs on a thread of its own, so runs of one job may overlap
// when a run lasts longer than its period. Times never drift: the next
// activation follows from the previous planned one (one interval later for
// "@every"), not from when a run actually started. When the scheduler falls
// behind by more than a period (a suspended host, a stepped clock), a job
// runs once for all the activations it missed, then keeps to its schedule.
// At most kMaxRunsInFlight runs of one job run at once; an activation beyond
// that is skipped with a log line, so a job that hangs cannot pile up threads.
// After each run the heap pages it freed are handed back (core/heap.h).
//
// Thread-safe. The clock must outlive the scheduler. The scheduler owns the
// threads of its runs; stop() (and the destructor) wait for the runs in
// flight, so jobs may reference objects that live as long as the scheduler.
// stopWithin() waits for a bounded time only and names the runs it left.
//
// Example:
//   Scheduler scheduler;
//   if (auto s = scheduler.add("@every 10m", sendMessages); !s) { ... }
//   scheduler.start();
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "agent/cron/schedule.h"
#include "core/error.h"
#include "core/thread_group.h"
#include "interfaces/health_recorder.h"

namespace halvora::cron {

class Scheduler {
 public:
  using Job = std::function<void()>;
  // A job that tells whether its run succeeded.
  using CheckedJob = std::function<bool()>;

  static constexpr int kMaxRunsInFlight = 16;

  // health, when set, is told of every run of a job added with a health
  // name (its result and duration) and of every activation skipped; it must
  // outlive the runs.
  explicit Scheduler(Clock& clock = systemClock(), HealthRecorder* health = nullptr);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job. Its first run is the schedule's first activation after
  // start() (or after now, when the scheduler runs already); for "@every"
  // that is one interval later.
  // REQUIRES: schedule and job are set.
  void add(std::unique_ptr<Schedule> schedule, Job job);

  // Parses the expression (schedule.h) and adds the job; returns the parse
  // error, and adds nothing, when the expression is rejected.
  [[nodiscard]] Status add(std::string_view expression, Job job);

  // As above, with every activation of a calendar expression delayed by
  // `calendarOffset` (splay.h); "@every" keeps its times. Returns whether
  // the delay applies, that is whether the expression is a calendar one.
  // REQUIRES: 0 <= calendarOffset <= kMaxSplay.
  // `name` names the job's runs in the report of stopWithin().
  [[nodiscard]] Result<bool> add(std::string_view expression, Job job, std::chrono::seconds calendarOffset,
                                 std::string name = {});
  // As above, for a job the health recorder is told of under `healthName`,
  // one the agent's code chose ("exchange", "log_collection", ...).
  [[nodiscard]] Result<bool> addChecked(std::string healthName, std::string_view expression, CheckedJob job,
                                        std::chrono::seconds calendarOffset, std::string name = {});

  // Runs the job once, at `at` or, when the scheduler starts later, at its
  // first second after the start.
  void addOnce(Clock::Instant at, Job job, std::string name = {});

  // Starts the scheduling thread and returns. Calls after the first, and
  // calls after stop(), do nothing.
  void start();

  // Stops scheduling and waits until the runs in flight have finished.
  // Idempotent; the scheduler cannot be started again.
  // REQUIRES: not called from one of the scheduler's own jobs.
  void stop();

  // Stops scheduling and waits for the runs in flight until `deadline` on
  // `clock` (a steady one). Returns the names of the runs still going then
  // (unnamed jobs as "scheduled job"); their threads stay owned by the
  // scheduler, whose destructor waits for them.
  // REQUIRES: not called from one of the scheduler's own jobs.
  std::vector<std::string> stopWithin(Clock& clock, Clock::Instant deadline);

 private:
  struct Entry {
    std::unique_ptr<Schedule> schedule;
    std::shared_ptr<const CheckedJob> job;
    std::optional<Seconds> next;
    std::shared_ptr<std::atomic<int>> inFlight;  // runs of this job not yet finished
    std::string name;
    std::string healthName;  // "" for a job the health recorder is not told of
  };

  void loop();
  void launch(Entry& entry);
  void stopScheduling();
  void addEntry(std::unique_ptr<Schedule> schedule, CheckedJob job, std::string name, std::string healthName);

  Clock& clock_;
  HealthRecorder* const health_;
  ThreadGroup runs_;  // the threads of the runs

  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  bool started_ = false;        // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  std::stop_source wake_;       // guarded by mu_; interrupts the current sleep

  std::mutex stopMu_;  // serialises the join in stop()
  std::thread thread_;
};

}  // namespace halvora::cron
