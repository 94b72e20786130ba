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
#include "core/process.h"
#include "core/program_runner.h"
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

void runAgent(StopNotification* stop) {
  logLine("Starting HALVORA Agent with Desired State Management...");
  SettingsService& settings = GetSettingsInstance();
  ApiService& api = GetApiInstance();
  Registry& registry = GetRegistryInstance();

  // These live until the process ends; their threads are cut off with it.
  auto* reconciler =
      new ReconcilerService(registry, api, ReconcilerService::intervalFrom(settings.config()));
  std::thread([reconciler] { reconciler->StartReconciliationLoop(); }).detach();
  // Lives until the process ends, like the threads that look at it.
  auto* stopping = new std::stop_source();
  std::thread([&registry, &settings, stopping] {
    CronSetup setup{registry, settings, systemClock(), [] { sendMessages(); }, [] { submitMetrics(); },
                    randomJitterSeconds, fatalScheduleError, stopping->get_token()};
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
