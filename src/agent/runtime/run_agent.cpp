#include "agent/runtime/run_agent.h"

#include <signal.h>

#include <memory>
#include <thread>

#include "agent/exchange/exchange.h"
#include "agent/metrics_endpoint.h"
#include "agent/metrics_submission.h"
#include "agent/runtime/jobs.h"
#include "agent/runtime/start_cron.h"
#include "core/log.h"
#include "core/package_gate.h"
#include "core/process.h"
#include "core/program_runner.h"
#include "metrics/health_metrics.h"
#include "services/api/api_service.h"
#include "services/reconciler/reconciler.h"
#include "services/registry/registry.h"
#include "services/settings/settings_service.h"

namespace halvora {

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The gap between the next two activations of the update schedule: what
// "no update for three intervals" is measured in. 0 when it never fires.
double updateIntervalSeconds(const std::string& expression) {
  auto schedule = cron::parseSchedule(expression);
  if (!schedule) return 0;
  auto first = (*schedule)->next(std::chrono::system_clock::now());
  auto second = first ? (*schedule)->next(*first) : std::nullopt;
  return second ? static_cast<double>((*second - *first).count()) : 0;
}

}  // namespace

void runAgent(StopNotification* stop) {
  logLine("Starting HALVORA Agent with Desired State Management...");
  SettingsService& settings = GetSettingsInstance();
  ApiService& api = GetApiInstance();
  Registry& registry = GetRegistryInstance();
  // The health figures: the modules got theirs in LoadModules.
  HealthMetrics& health = GetHealthMetrics();
  health.SetUpdateInterval(updateIntervalSeconds(settings.config().Server.Updates));
  api.setHealthRecorder(&health);
  systemPackageGate().setObserver(&health);

  // These live until the process ends; their threads are cut off with it.
  auto* reconciler =
      new ReconcilerService(registry, api, ReconcilerService::intervalFrom(settings.config()));
  reconciler->setHealthRecorder(&health);
  std::thread([reconciler] { reconciler->StartReconciliationLoop(); }).detach();
  // Lives until the process ends, like the threads that look at it.
  auto* stopping = new std::stop_source();
  std::thread([&registry, &settings, &health, stopping] {
    CronSetup setup{registry, settings, systemClock(), [] { return sendMessages(); }, [] { return submitMetrics(); },
                    randomJitterSeconds, fatalScheduleError, stopping->get_token()};
    setup.health = &health;
    startCron(setup).release();
  }).detach();
  std::thread([&registry] { checkAndInstallClamAV(registry, systemPrograms()); }).detach();

  const MetricsConfig& metrics = settings.config().Metrics;
  setupMetricsServer(metrics.Enabled, static_cast<int>(metrics.Port));

  logLine("Agent started successfully. Press Ctrl+C to stop.");
  if (stop != nullptr) {
    stop->wait();
    logLine("Received stop signal from service manager, shutting down gracefully...");
    stopping->request_stop();
    return;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  logf("Received signal {}, shutting down gracefully...", signalName(sig));
  stopping->request_stop();
}

}  // namespace halvora
