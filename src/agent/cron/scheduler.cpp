/*
 * Keeps a list of entries, each with its next activation, and one thread in loop() that launches
 * what is due and sleeps until the earliest time left. The add functions end in addEntry(), which
 * wakes that thread if it is running. mu_ guards the entries, the flags and the stop source that
 * interrupts the sleep. launch() hands each run to a thread of runs_, which works on copies and
 * shared pointers and needs neither mu_ nor the entry. Stopping joins the loop thread before it
 * waits for runs, so no new run starts meanwhile.
 */
#include "agent/cron/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <utility>

#include "agent/cron/splay.h"
#include "core/heap.h"
#include "core/log.h"

namespace halvora::cron {

namespace {

// Fires once, at a fixed second or at the first one after it.
class OnceSchedule final : public Schedule {
 public:
  explicit OnceSchedule(Seconds at) : at_(at) {}
  // No further activation: the entry stays in the list without a next time, and the loop passes
  // over it.
  std::optional<Seconds> nextAfterRun(Seconds, Seconds) const override { return std::nullopt; }

 private:
  std::optional<Seconds> nextAfter(Seconds after) const override {
    // The extra second keeps the result strictly after `after`. Planned for 10:00:00 but started
    // at 10:00:05, the job runs at 10:00:06.
    return std::max(at_, after + std::chrono::seconds(1));
  }
  Seconds at_;
};

}  // namespace

Scheduler::Scheduler(Clock& clock, HealthRecorder* health) : clock_(clock), health_(health) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::addEntry(std::unique_ptr<Schedule> schedule, CheckedJob job, std::string name,
                         std::string healthName) {
  std::lock_guard lock(mu_);
  Entry entry{std::move(schedule), std::make_shared<const CheckedJob>(std::move(job)), std::nullopt,
              std::make_shared<std::atomic<int>>(0), std::move(name), std::move(healthName)};
  // Before the start `next` stays empty, since start() fills it in for all entries. Afterwards the
  // loop may be asleep until a time later than this entry's, so it is woken to work out its sleep
  // again.
  if (started_) {
    entry.next = entry.schedule->next(clock_.now());
    wake_.request_stop();
  }
  entries_.push_back(std::move(entry));
}

namespace {

Scheduler::CheckedJob alwaysSucceeds(Scheduler::Job job) {
  return [job = std::move(job)] {
    job();
    return true;
  };
}

}  // namespace

void Scheduler::add(std::unique_ptr<Schedule> schedule, Job job) {
  addEntry(std::move(schedule), alwaysSucceeds(std::move(job)), {}, {});
}

Status Scheduler::add(std::string_view expression, Job job) {
  auto schedule = parseSchedule(expression);
  if (!schedule) return fail(schedule.error());
  add(std::move(*schedule), std::move(job));
  return {};
}

Result<bool> Scheduler::add(std::string_view expression, Job job, std::chrono::seconds calendarOffset,
                            std::string name) {
  return addChecked({}, expression, alwaysSucceeds(std::move(job)), calendarOffset, std::move(name));
}

Result<bool> Scheduler::addChecked(std::string healthName, std::string_view expression, CheckedJob job,
                                   std::chrono::seconds calendarOffset, std::string name) {
  auto schedule = parseSchedule(expression);
  if (!schedule) return fail(schedule.error());
  // Must be read before the schedule is moved from in the call below.
  const bool calendar = !(*schedule)->isInterval();
  addEntry(calendar ? delaySchedule(std::move(*schedule), calendarOffset) : std::move(*schedule), std::move(job),
           std::move(name), std::move(healthName));
  return calendar;
}

void Scheduler::addOnce(Clock::Instant at, Job job, std::string name) {
  // Rounding up keeps the job from running early: 10:00:00.4 becomes 10:00:01.
  addEntry(std::make_unique<OnceSchedule>(std::chrono::ceil<std::chrono::seconds>(at)), alwaysSucceeds(std::move(job)),
           std::move(name), {});
}

void Scheduler::start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  const auto now = clock_.now();
  for (Entry& entry : entries_) entry.next = entry.schedule->next(now);
  thread_ = std::thread([this] { loop(); });
}

void Scheduler::stopScheduling() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.request_stop();
  }
  // The join happens without mu_, which the loop thread needs in order to see stopping_ and
  // return. stopMu_ lets a second caller wait for the join and then find nothing to join.
  std::lock_guard lock(stopMu_);
  if (thread_.joinable()) thread_.join();
}

void Scheduler::stop() {
  stopScheduling();
  runs_.waitIdle();
  runs_.joinAll();
}

std::vector<std::string> Scheduler::stopWithin(Clock& clock, Clock::Instant deadline) {
  stopScheduling();
  auto left = runs_.waitUntil(clock, deadline);
  // With runs left over, joining would block past the deadline, so it is left to a later stop() or
  // the destructor.
  if (left.empty()) runs_.joinAll();
  return left;
}

void Scheduler::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Seconds now = std::chrono::floor<std::chrono::seconds>(clock_.now());
    Clock::Instant wakeAt = Clock::Instant::max();
    for (Entry& entry : entries_) {
      // A late entry is launched once, however many activations have passed. With a 10-minute
      // interval, planned at 10:00 and reached at 10:35, it runs once and is next due at 10:40.
      if (entry.next && *entry.next <= now) {
        launch(entry);
        entry.next = entry.schedule->nextAfterRun(*entry.next, now);
      }
      if (entry.next) wakeAt = std::min<Clock::Instant>(wakeAt, *entry.next);
    }
    // A stop source works only once, so each round needs a fresh one. It is stored before mu_ is
    // released, so a request made between the unlock and the sleep still ends that sleep at once.
    std::stop_source wake;
    wake_ = wake;
    lock.unlock();
    clock_.sleepUntil(wakeAt, wake.get_token());
    lock.lock();
  }
}

// REQUIRES: mu_ is held. Counts are raised only here, and finishing runs only lower them, so the
// check and the later increment cannot overshoot the limit.
void Scheduler::launch(Entry& entry) {
  // Runs of one job may overlap, but a job that never finishes (a program
  // that hangs) must not pile up threads without end.
  if (entry.inFlight->load() >= kMaxRunsInFlight) {
    logf("Skipping a scheduled run: {} earlier runs of the job are still in flight", kMaxRunsInFlight);
    if (health_ != nullptr && !entry.healthName.empty()) health_->JobSkipped(entry.healthName);
    return;
  }
  entry.inFlight->fetch_add(1);
  HealthRecorder* health = entry.healthName.empty() ? nullptr : health_;
  if (health != nullptr) health->JobStarted(entry.healthName);
  try {
    // The run captures copies, because entries_ may grow and move its elements while the job is
    // going.
    runs_.start(entry.name.empty() ? "scheduled job" : entry.name,
                [job = entry.job, inFlight = entry.inFlight, health, healthName = entry.healthName,
                 &clock = monotonicClock()](std::stop_token) {
                  const auto started = clock.now();
                  const bool ok = (*job)();
                  if (health != nullptr) {
                    health->JobRun(healthName, ok, std::chrono::duration<double>(clock.now() - started).count());
                  }
                  // A job is a burst of work between idle times: what it freed goes
                  // back to the system rather than staying in the heap.
                  releaseFreedHeap();
                  inFlight->fetch_sub(1);
                });
  } catch (const std::system_error&) {
    // No thread to be had (resource limits): this run is lost, the schedule
    // goes on.
    if (health != nullptr) health->JobRun(entry.healthName, false, 0);
    // Undoes the increment above; otherwise failed starts would use up the job's limit for good.
    entry.inFlight->fetch_sub(1);
  }
}

}  // namespace halvora::cron
