#include "agent/wiring/agent.h"

#include "agent/cron/schedule.h"
#include "agent/exchange/exchange.h"
#include "agent/metrics_submission.h"
#include "agent/runtime/jobs.h"
#include "agent/runtime/start_cron.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/package_gate.h"
#include "core/program_runner.h"
#include "core/timefmt.h"
#include "core/uuid.h"
#include "metrics/health_metrics.h"
#include "metrics/process_collector.h"

namespace halvora {
namespace {

// The settings file's bytes, or nullopt when it cannot be read.
std::optional<std::string> fileText(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The gap between the next two activations of the update schedule: what
// "no update for three intervals" is measured in. 0 when it never fires.
double updateIntervalSeconds(const std::string& expression) {
  auto schedule = cron::parseSchedule(expression);
  if (!schedule) return 0;
  auto first = (*schedule)->next(std::chrono::system_clock::now());
  auto second = first ? (*schedule)->next(*first) : std::nullopt;
  return second ? static_cast<double>((*second - *first).count()) : 0;
}

std::string commaList(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

Agent::Agent(AgentOptions options)
    : options_(std::move(options)),
      health_(std::make_unique<HealthMetrics>(options_.build.version, *options_.clock)),
      settings_(SettingsService::LoadFrom(options_.configDir)) {
  api_ = std::make_unique<ApiService>(*settings_);
  metricsRegistry_.Register(std::make_shared<ProcessCollector>());
  metrics_ = std::make_unique<MetricsService>(metricsRegistry_);
  BindSettingsInstance(settings_.get());
  BindApiInstance(api_.get());
  BindRegistryInstance(&registry_);
  BindMetricsService(metrics_.get());
  BindHealthMetrics(health_.get());
  bindBackgroundWatchers(&watchers_);
  LoadModules(registry_, options_.build);
}

Agent::~Agent() {
  stop();
  threads_.joinAll();
  bindBackgroundWatchers(nullptr);
  systemPackageGate().setObserver(nullptr);
  BindHealthMetrics(nullptr);
  BindMetricsService(nullptr);
  BindRegistryInstance(nullptr);
  BindApiInstance(nullptr);
  BindSettingsInstance(nullptr);
}

bool Agent::exchange() {
  const bool ok = sendMessages(registry_, *settings_, [this]() -> ApiInterface& { return *api_; }, newUuidV4);
  {
    std::lock_guard lock(mu_);
    exchanged_ = true;
  }
  exchangedChanged_.notify_all();
  return ok;
}

void Agent::waitForFirstExchange(std::stop_token stop) {
  if (!settings_->id().empty()) return;
  std::unique_lock lock(mu_);
  exchangedChanged_.wait(lock, stop, [this] { return exchanged_; });
}

void Agent::start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  logLine("Starting HALVORA Agent with Desired State Management...");
  // The health figures (the modules got theirs when they were built).
  HealthMetrics& health = *health_;
  health.SetUpdateInterval(updateIntervalSeconds(settings_->config().Server.Updates));
  api_->setHealthRecorder(&health);
  systemPackageGate().setObserver(&health);
  reconciler_ = std::make_unique<ReconcilerService>(registry_, *api_,
                                                    ReconcilerService::intervalFrom(settings_->config()));
  reconciler_->setHealthRecorder(&health);
  threads_.start("reconciliation pass", [this](std::stop_token stop) {
    waitForFirstExchange(stop);
    reconciler_->StartReconciliationLoop(*options_.steady, std::move(stop));
  });
  threads_.start("first server exchange", [this, health = &health](std::stop_token stop) {
    const Environment& environment = *options_.environment;
    CronSetup setup{registry_,
                    *settings_,
                    *options_.clock,
                    [this] { return exchange(); },
                    [this] { return submitMetrics(*settings_, *api_, *metrics_, systemHostname); },
                    [&environment] { return randomJitterSeconds(environment); },
                    fatalScheduleError,
                    stop};
    setup.health = health;
    auto scheduler = startCron(setup);
    std::lock_guard lock(mu_);
    scheduler_ = std::move(scheduler);
  });
  threads_.start("ClamAV installation check", [this](std::stop_token) {
    checkAndInstallClamAV(registry_, systemPrograms(), *options_.environment);
  });
  const MetricsConfig& metrics = settings_->config().Metrics;
  auto endpoint = setupMetricsServer(metrics.Enabled, static_cast<int>(metrics.Port), "", &metricsRegistry_);
  {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
  }
  logLine("Agent started successfully. Press Ctrl+C to stop.");
}

void Agent::startPipe(const cli::Command& daemon, const std::string& path) {
  auto pipe = runPipe(daemon, path);
  std::lock_guard lock(mu_);
  pipe_ = std::move(pipe);
}

std::vector<std::string> Agent::stop() {
  std::unique_ptr<CommandPipe> pipe;
  std::unique_ptr<MetricsEndpoint> endpoint;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    if (!started_) return {};  // a command that never ran the agent leaves everything as it is
    pipe = std::move(pipe_);
    endpoint = std::move(endpoint_);
  }
  // Nothing new starts: the reconciliation loop and the start-up wait end
  // at their next check, the pipe and the endpoint at once.
  threads_.requestStop();
  pipe.reset();
  endpoint.reset();

  const Clock::Instant deadline = options_.steady->now() + options_.stopBound;
  std::vector<std::string> cutOff = threads_.waitUntil(*options_.steady, deadline);
  // The start-up thread has made the scheduler by now, unless it is cut off
  // in the first exchange.
  cron::Scheduler* scheduler = nullptr;
  {
    std::lock_guard lock(mu_);
    scheduler = scheduler_.get();
  }
  if (scheduler != nullptr) {
    auto runs = scheduler->stopWithin(*options_.steady, deadline);
    cutOff.insert(cutOff.end(), runs.begin(), runs.end());
  }
  if (!cutOff.empty()) {
    logf("Stopping: {} still running after {}, cut off: {}", cutOff.size(), formatDuration(options_.stopBound),
         commaList(cutOff));
  }
  watchers_.stopAll();

  // What the server changed in the settings and no run has written yet (the
  // logs module's watched files) is kept for the next start.
  if (auto saved = fileText(settings_->filePath()); saved && *saved != settings_->encode()) {
    settings_->SaveSettings();
  }
  {
    std::lock_guard lock(mu_);
    runsLeft_ = !cutOff.empty();
  }
  return cutOff;
}

}  // namespace halvora
