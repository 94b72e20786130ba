#include "agent/runtime/start_cron.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "agent/runtime/jobs.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace halvora {

int randomJitterSeconds() {
  // Tests and demonstrations pin the pause (0 to 59 seconds).
  if (const char* fixed = std::getenv("HALVORA_LOG_JITTER_SECONDS")) {
    char* end = nullptr;
    long v = std::strtol(fixed, &end, 10);
    if (*fixed != '\0' && *end == '\0' && v >= 0 && v <= 59) return static_cast<int>(v);
  }
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 59)(rng);
}

void fatalScheduleError(const Error& e) {
  logf("Failed to schedule server updates: {}", e.message());
  ::_exit(1);
}

std::unique_ptr<cron::Scheduler> startCron(const CronSetup& setup) {
  setup.exchange();
  releaseFreedHeap();  // start-up and the first update are the largest burst

  auto scheduler = std::make_unique<cron::Scheduler>(setup.clock);
  const Config& config = setup.settings.config();
  Registry& registry = setup.registry;
  const SettingsService& settings = setup.settings;

  if (auto s = scheduler->add(config.Server.Updates, setup.exchange); !s) {
    setup.fatal(s.error());
    return nullptr;
  }

  if (config.ClamAV.Enabled) {
    std::string scan = trimSpace(config.ClamAV.ScanSchedule);
    if (!scan.empty()) {
      if (auto s = scheduler->add(scan, [&registry, &settings] { scanClamAV(registry, settings); }); !s) {
        logf("Failed to schedule ClamAV scan job: {}", s.error().message());
      }
    }
    std::string update = trimSpace(config.ClamAV.DatabaseUpdateSchedule);
    if (!update.empty()) {
      if (auto s = scheduler->add(update, [&registry] { updateClamAVDatabase(registry); }); !s) {
        logf("Failed to schedule ClamAV database update job: {}", s.error().message());
      }
    }
    Clock& clock = setup.clock;
    std::thread([&clock, &registry, &settings] {
      clock.sleepFor(std::chrono::seconds(10), std::stop_token());
      logLine("Running initial ClamAV scan on startup");
      scanClamAV(registry, settings);
    }).detach();
  }

  std::string logsSchedule = trimSpace(config.Logs.CollectionSchedule);
  if (config.Logs.Enabled && !logsSchedule.empty()) {
    auto jitter = std::chrono::seconds(setup.jitterSeconds());
    logf("Waiting {} before starting log collection (jitter)", formatDuration(jitter));
    if (!setup.clock.sleepFor(jitter, setup.stop)) return nullptr;
    if (auto s = scheduler->add(logsSchedule, [&registry] { collectLogs(registry); }); !s) {
      logf("Failed to schedule log collection job: {}", s.error().message());
    } else {
      logf("Scheduled log collection: {} (started with {} jitter)", logsSchedule, formatDuration(jitter));
    }
  }

  if (config.Metrics.Enabled && config.Metrics.SubmitToServer) {
    std::string every = config.Metrics.SubmitInterval.empty() ? "@every 60s" : config.Metrics.SubmitInterval;
    if (auto s = scheduler->add(every, setup.submitMetrics); !s) {
      logf("Failed to schedule metrics submission job: {}", s.error().message());
    } else {
      logf("Scheduled metrics submission: {}", every);
    }
  }

  scheduler->start();
  return scheduler;
}

}  // namespace halvora
