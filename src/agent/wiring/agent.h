// Agent: the composition root. It builds and owns the settings, the server
// client, the module registry, the metrics, and, once started, the
// reconciliation loop, the scheduler, the metrics endpoint and the command
// pipe, and hands each what it uses. Every thread of the agent belongs to it.
//
// While an Agent lives, the process's single-instance accessors
// (GetSettingsInstance, GetApiInstance, GetRegistryInstance,
// GetMetricsService, backgroundWatchers) are views onto its objects, for the
// command-line commands that reach them so. One Agent per process at a time.
//
// A stop starts nothing new (no reconciliation pass, no scheduled run, no
// pipe command), gives the runs in flight kStopBound to finish, logs by name
// those it cuts off, saves the settings, and returns.
//
// Thread safety: construct, start and destroy on one thread; stop() may be
// called from any thread, once or more; the accessors may be used from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cli/command.h"
#include "agent/cron/scheduler.h"
#include "agent/metrics_endpoint.h"
#include "agent/pipe/command_pipe.h"
#include "agent/wiring/load_modules.h"
#include "core/clock.h"
#include "core/environment.h"
#include "core/process.h"
#include "core/thread_group.h"
#include "metrics/health_metrics.h"
#include "metrics/metrics_registry.h"
#include "metrics/metrics_service.h"
#include "services/api/api_service.h"
#include "services/reconciler/reconciler.h"
#include "services/registry/registry.h"
#include "services/settings/settings_service.h"

namespace halvora {

// How long a stop waits for the runs in flight (an exchange, a module
// command, a reconciliation pass, a scan). Above the server client's 10 s
// connect limit and most single requests, well under systemd's 90 s stop
// timeout, so the agent ends on its own before it is killed.
inline constexpr std::chrono::seconds kStopBound{30};

struct AgentOptions {
  // The directory of halvora_agent.yaml (the working directory in the
  // service and the foreground).
  std::string configDir;
  BuildInfo build;
  std::chrono::seconds stopBound = kStopBound;
  // Where AUTO_INSTALL_CLAMAV and HALVORA_LOG_JITTER_SECONDS are read.
  const Environment* environment = &systemEnvironment();
  // The wall clock of the schedules, and the steady clock of the
  // reconciliation interval and the stop bound.
  Clock* clock = &systemClock();
  Clock* steady = &monotonicClock();
};

class Agent {
 public:
  // Loads the settings from options.configDir, builds the server client,
  // registry and metrics, binds the process's accessors to them and loads the
  // modules. Starts no thread.
  explicit Agent(AgentOptions options);
  // Stops (when started) and unbinds the accessors.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  SettingsService& settings() { return *settings_; }
  ApiService& api() { return *api_; }
  Registry& registry() { return registry_; }
  MetricsService& metrics() { return *metrics_; }

  // Starts the reconciliation loop, the first exchange followed by the
  // scheduler, the ClamAV installation check and the metrics endpoint.
  // Logs as the agent always has. Calls after the first do nothing.
  void start();
  // Starts the command pipe's reader at `path` for `daemon`'s subcommands.
  // REQUIRES: daemon outlives the agent.
  void startPipe(const cli::Command& daemon, const std::string& path = kPipeName);

  // Stops as described above; returns the names of the runs cut off (empty
  // when all finished in time). Calls after the first return at once with
  // nothing.
  std::vector<std::string> stop();
  // True after a stop that cut runs off. Their threads still use the
  // agent's objects, so the owner must not destroy it: the process's end
  // takes them.
  bool runsLeft() {
    std::lock_guard lock(mu_);
    return runsLeft_;
  }

 private:
  bool exchange();
  // Until the first exchange has run, a host without an id waits with its
  // first reconciliation pass: the server refuses a pass without one.
  void waitForFirstExchange(std::stop_token stop);

  AgentOptions options_;
  // Before everything that records into it, so it goes last.
  std::unique_ptr<HealthMetrics> health_;
  std::unique_ptr<SettingsService> settings_;
  std::unique_ptr<ApiService> api_;
  Registry registry_;
  MetricsRegistry metricsRegistry_;
  std::unique_ptr<MetricsService> metrics_;
  ChildWatchers watchers_;
  std::unique_ptr<ReconcilerService> reconciler_;

  std::mutex mu_;
  bool started_ = false;                        // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
  bool runsLeft_ = false;                       // guarded by mu_
  bool exchanged_ = false;                      // guarded by mu_
  std::condition_variable_any exchangedChanged_;
  std::unique_ptr<cron::Scheduler> scheduler_;  // guarded by mu_; set by the start-up thread
  std::unique_ptr<MetricsEndpoint> endpoint_;   // guarded by mu_
  std::unique_ptr<CommandPipe> pipe_;           // guarded by mu_

  // Declared last: destroyed first, so no thread outlives what it uses.
  ThreadGroup threads_;
};

}  // namespace halvora
