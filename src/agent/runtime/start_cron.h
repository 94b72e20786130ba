// Setting up the scheduler with the agent's periodic jobs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/clock.h"
#include "core/environment.h"
#include "core/host.h"
#include "agent/cron/scheduler.h"
#include "services/registry/registry.h"
#include "services/settings/settings_service.h"

namespace halvora {

struct CronSetup {
  Registry& registry;
  const SettingsService& settings;
  Clock& clock = systemClock();
  std::function<bool()> exchange;       // one run of the server exchange; true: it succeeded
  std::function<bool()> submitMetrics;  // one metrics submission; true: it succeeded
  // The log-collection jitter in whole seconds, 0 to 59.
  std::function<int()> jitterSeconds;
  // Called when server.updates is rejected; the agent cannot go on.
  std::function<void(const Error&)> fatal;
  // Cuts the log-collection jitter short when the agent stops.
  std::stop_token stop;
  // Names the host for the splay when the agent has no id (its generation
  // failed).
  HostnameFn hostname = systemHostname;
  // Told of every scheduled run and skipped activation; null: nowhere.
  HealthRecorder* health = nullptr;
};

// The delay of this host's calendar jobs: agent.splay (cut to
// cron::kMaxSplay) spread by the agent id, or the host name while there is no
// id. A splay that is not a duration, or negative, is logged and counts as
// none. nullopt when there is no splay, so the jobs keep their slots and
// their log lines.
std::optional<std::chrono::seconds> hostSplayOffset(const CronSetup& setup);

// Runs one exchange, then schedules the exchange, the ClamAV scan and
// database update (plus one scan 10 seconds after start), log collection
// (after the jitter) and metrics submission as the configuration says, and
// starts the scheduler. Returns the running scheduler, which the caller keeps
// for the life of the agent.
std::unique_ptr<cron::Scheduler> startCron(const CronSetup& setup);

// The defaults of the agent: a uniform jitter from the process's random
// source (HALVORA_LOG_JITTER_SECONDS pins it), and a fatal report that ends
// the process with status 1.
int randomJitterSeconds(const Environment& environment = systemEnvironment());
[[noreturn]] void fatalScheduleError(const Error& e);

}  // namespace halvora
