/*
 * Builds the scheduler in a fixed order. The first exchange runs on the calling thread, since the
 * splay needs the id it may bring; then each enabled job is added with its schedule and the host's
 * offset, and start() comes last. A rejected exchange schedule is fatal, while the other jobs'
 * rejections are logged and the rest carry on. A null scheduler means a fatal error that returned
 * or a stop during the jitter wait.
 */
#include "agent/runtime/start_cron.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "agent/cron/splay.h"
#include "agent/runtime/jobs.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace halvora {

int randomJitterSeconds(const Environment& environment) {
  // Tests and demonstrations pin the pause (0 to 59 seconds).
  if (auto fixed = environment.get("HALVORA_LOG_JITTER_SECONDS")) {
    char* end = nullptr;
    long v = std::strtol(fixed->c_str(), &end, 10);
    // The whole text must be a number in range: "7" is taken, while "7s" and "60" fall through to
    // the random draw. The empty check is needed because strtol yields 0 for an empty text with
    // end at its terminator, which would pass as a pause of 0.
    if (!fixed->empty() && *end == '\0' && v >= 0 && v <= 59) return static_cast<int>(v);
  }
  // One generator per thread, seeded at its first use, so concurrent callers need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 59)(rng);
}

// _exit ends the process at once, without running destructors or exit handlers.
void fatalScheduleError(const Error& e) {
  logf("Failed to schedule server updates: {}", e.message());
  ::_exit(1);
}

// Works in whole seconds, rounded down: 1.5 seconds becomes 1, and 0.9 seconds becomes 0, which
// counts as no splay.
std::optional<std::chrono::seconds> hostSplayOffset(const CronSetup& setup) {
  const std::string text = setup.settings.config().Agent.Splay;
  if (text.empty()) return std::nullopt;
  auto parsed = parseDuration(text);
  if (!parsed) {
    logf("Ignoring agent.splay {}: {}", goQuote(text), parsed.error().message());
    return std::nullopt;
  }
  // The limit below cuts only from above, so a negative value has to be turned away here.
  if (*parsed < std::chrono::nanoseconds(0)) {
    logf("Ignoring agent.splay {}: negative", goQuote(text));
    return std::nullopt;
  }
  auto splay = std::chrono::floor<std::chrono::seconds>(*parsed);
  if (splay > cron::kMaxSplay) {
    logf("agent.splay {} is above the limit of {}; using {}", text, formatDuration(cron::kMaxSplay),
         formatDuration(cron::kMaxSplay));
    splay = cron::kMaxSplay;
  }
  if (splay == std::chrono::seconds(0)) return std::nullopt;
  std::string id = setup.settings.id();
  if (id.empty()) {
    // If the host name cannot be read either, the id stays empty and is passed on like that, with
    // nothing to tell such hosts apart.
    if (auto name = setup.hostname()) id = *name;
  }
  return cron::splayOffset(id, splay);
}

std::unique_ptr<cron::Scheduler> startCron(const CronSetup& setup) {
  // The result is not looked at: a failed first exchange must not keep the jobs from being
  // scheduled.
  setup.exchange();
  releaseFreedHeap();  // start-up and the first update are the largest burst

  auto scheduler = std::make_unique<cron::Scheduler>(setup.clock, setup.health);
  const Config& config = setup.settings.config();
  Registry& registry = setup.registry;
  const SettingsService& settings = setup.settings;
  // Read after the first exchange, which gives a new agent its id.
  const std::optional<std::chrono::seconds> splay = hostSplayOffset(setup);
  // The scheduler gets 0 for no splay, while the optional is kept so the log lines can tell an
  // absent splay from an offset of 0.
  const auto offset = splay.value_or(std::chrono::seconds(0));
  // Without a splay the jobs are announced as they always were; with one,
  // every calendar job names its delay.
  auto announce = [&splay](std::string_view what, std::string_view expression, bool calendar) {
    if (splay && calendar) logf("Scheduled {}: {} (splay offset {})", what, expression, formatDuration(*splay));
  };

  // The bool inside a successful result serves as the calendar flag here and for the jobs below;
  // it decides whether the log line names the offset.
  auto exchangeAdded = scheduler->addChecked("exchange", config.Server.Updates, setup.exchange, offset, "server exchange");
  if (!exchangeAdded) {
    // The default handler does not return. One that does, as a test may supply, leads to a null
    // scheduler, which the caller has to expect.
    setup.fatal(exchangeAdded.error());
    return nullptr;
  }
  announce("server updates", config.Server.Updates, *exchangeAdded);

  if (config.ClamAV.Enabled) {
    std::string scan = trimSpace(config.ClamAV.ScanSchedule);
    if (!scan.empty()) {
      // The job refers to the registry and settings behind setup, not to locals of this function,
      // so both must outlive the scheduler.
      auto added = scheduler->addChecked(
          "clamav_scan", scan, [&registry, &settings] { return scanClamAV(registry, settings); }, offset, "ClamAV scan");
      if (!added) {
        logf("Failed to schedule ClamAV scan job: {}", added.error().message());
      } else {
        announce("ClamAV scan", scan, *added);
      }
    }
    // Handled apart from the scan: a blank or rejected scan schedule does not keep the database
    // update from being added.
    std::string update = trimSpace(config.ClamAV.DatabaseUpdateSchedule);
    if (!update.empty()) {
      auto added = scheduler->addChecked("clamav_database_update", update,
                                         [&registry] { return updateClamAVDatabase(registry); }, offset,
                                         "ClamAV database update");
      if (!added) {
        logf("Failed to schedule ClamAV database update job: {}", added.error().message());
      } else {
        announce("ClamAV database update", update, *added);
      }
    }
    // A run of the scheduler like the others, so a stop waits for it too.
    scheduler->addOnce(
        setup.clock.now() + std::chrono::seconds(10),
        [&registry, &settings] {
          // Added whenever ClamAV is enabled, even with both schedules blank. Its 10 seconds count
          // from before the jitter wait below, so with a jitter of 40 that time has already passed
          // when start() is called.
          logLine("Running initial ClamAV scan on startup");
          scanClamAV(registry, settings);
        },
        "initial ClamAV scan");
  }

  std::string logsSchedule = trimSpace(config.Logs.CollectionSchedule);
  // The jitter is waited out only when there is a collection to schedule, so other agents start
  // without the pause.
  if (config.Logs.Enabled && !logsSchedule.empty()) {
    auto jitter = std::chrono::seconds(setup.jitterSeconds());
    logf("Waiting {} before starting log collection (jitter)", formatDuration(jitter));
    // A false return means the stop came first; the scheduler is then dropped without having been
    // started. The wait holds up the other jobs too, because start() comes after it.
    if (!setup.clock.sleepFor(jitter, setup.stop)) return nullptr;
    auto added = scheduler->addChecked("log_collection", logsSchedule, [&registry] { return collectLogs(registry); },
                                       offset, "log collection");
    if (!added) {
      logf("Failed to schedule log collection job: {}", added.error().message());
    } else if (splay && *added) {
      logf("Scheduled log collection: {} (started with {} jitter, splay offset {})", logsSchedule,
           formatDuration(jitter), formatDuration(*splay));
    } else {
      logf("Scheduled log collection: {} (started with {} jitter)", logsSchedule, formatDuration(jitter));
    }
  }

  if (config.Metrics.Enabled && config.Metrics.SubmitToServer) {
    // Submission switched on without an interval runs once a minute.
    std::string every = config.Metrics.SubmitInterval.empty() ? "@every 60s" : config.Metrics.SubmitInterval;
    auto added = scheduler->addChecked("metrics_submission", every, setup.submitMetrics, offset, "metrics submission");
    if (!added) {
      logf("Failed to schedule metrics submission job: {}", added.error().message());
    } else if (splay && *added) {
      logf("Scheduled metrics submission: {} (splay offset {})", every, formatDuration(*splay));
    } else {
      logf("Scheduled metrics submission: {}", every);
    }
  }

  scheduler->start();
  return scheduler;
}

}  // namespace halvora
