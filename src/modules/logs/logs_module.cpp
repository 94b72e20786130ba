#include "modules/logs/logs_module.h"

#include "core/http/http_client.h"
#include "core/log.h"
#include "modules/logs/validation.h"

namespace halvora::logs {
namespace {

using namespace std::chrono_literals;

constexpr int kBreakerFailures = 5;
constexpr auto kBreakerReset = 300s;

ValidationError tooMany() {
  return ValidationError{"path", "more than " + std::to_string(kMaxServerWatchedFiles) + " watched files"};
}

void reportRejected(const ValidationError& e) {
  consolef("Warning: Rejecting watched file from server due to validation failure: {}\n", e.text());
}

}  // namespace

LogsModule::LogsModule(SharedLogsConfig config, LogsDependencies deps, std::string hostID)
    : config_(config), deps_(std::move(deps)), hostID_(std::move(hostID)),
      breaker_(kBreakerFailures, kBreakerReset, *deps_.clock) {}

Result<std::unique_ptr<LogsModule>> NewLogsModule(SharedLogsConfig config, LogsDependencies deps,
                                                  std::string hostID) {
  std::string bufferFile;
  {
    std::shared_lock lock(*config.mutex);
    if (config.section->MaxBatchSize < 0) return fail("max_batch_size must not be negative");
    if (config.section->MaxLineLength < 0) return fail("max_line_length must not be negative");
    bufferFile = config.section->BufferFile;
  }
  auto module = std::make_unique<LogsModule>(config, std::move(deps), std::move(hostID));
  if (auto s = module->LoadState(); !s) return wrapFail("failed to load state", s.error());
  if (!bufferFile.empty()) {
    if (auto s = module->buffer().LoadFromFile(bufferFile); !s) {
      consolef("Warning: failed to load buffer: {}\n", s.error().message());
    }
  }
  return module;
}

bool LogsModule::CanRun() {
  std::shared_lock lock(*config_.mutex);
  return config_.section->Enabled;
}

ValueMap LogsModule::CollectModuleData() {
  int64_t tracked;
  {
    std::lock_guard lock(stateMu_);
    tracked = static_cast<int64_t>(state_.Files.size());
  }
  ValueMap data;
  {
    std::shared_lock lock(*config_.mutex);
    const LogsConfig& c = *config_.section;
    int64_t enabled = 0;
    for (const auto& f : c.WatchedFiles) enabled += f.Enabled.value_or(true) ? 1 : 0;
    data["enabled"] = Value(c.Enabled);
    data["watched_files"] = Value(enabled);
    data["disabled_files"] = Value(static_cast<int64_t>(c.WatchedFiles.size()) - enabled);
    data["state_file"] = Value(c.StateFile);
    data["max_batch_size"] = Value(c.MaxBatchSize);
  }
  data["tracked_files"] = Value(tracked);
  data["buffer_count"] = Value(static_cast<int64_t>(buffer_.Count()));
  data["buffer_bytes"] = Value::int64(buffer_.SizeBytes());
  return data;
}

std::optional<CommandTable> LogsModule::GetCommands() {
  CommandTable table;
  table["collect"] = [this](const ValueMap&) -> Result<Value> {
    std::lock_guard run(runMu_);
    std::vector<LogEntry> entries = CollectNewLogs();
    ValueMap result;
    result["entries_collected"] = Value(static_cast<int64_t>(entries.size()));
    result["entries"] = toValue(entries);
    return Value(std::move(result));
  };
  return table;
}

Result<Value> LogsModule::GetCurrentState() {
  std::shared_lock lock(*config_.mutex);
  ValueMap state;
  state["enabled"] = Value(config_.section->Enabled);
  state["watched_files"] = Value(static_cast<int64_t>(config_.section->WatchedFiles.size()));
  state["buffer_enabled"] = Value(!config_.section->BufferFile.empty());
  return Value(std::move(state));
}

Result<std::optional<ReconciliationResult>> LogsModule::ReconcileToDesiredState(const Value&) {
  ReconciliationResult result;
  result.ModuleName = "logs";
  result.ChangesApplied = std::vector<ChangeRecord>{};
  result.Success = true;
  return std::optional<ReconciliationResult>(std::move(result));
}

Status LogsModule::ValidateDesiredState(const Value&) { return {}; }

ReadContext LogsModule::readContext() {
  std::shared_lock lock(*config_.mutex);
  ReadContext context{{config_.section->MaxBatchSize, config_.section->MaxLineLength}, deps_.clock, deps_.hostname, {}};
  if (!serverPaths_.empty()) {
    context.checkOpened = [confined = serverPaths_](const std::string& path, const std::string& opened) -> Status {
      if (!confined.contains(path) || opened == path) return {};
      for (auto pattern : AllowedLogDirectories) {
        if (matchesPattern(opened, pattern)) return {};
      }
      return fail("symlink " + path + " points to " + opened + " which is outside allowed directories");
    };
  }
  return context;
}

Result<std::vector<LogEntry>> LogsModule::ReadFileIncremental(const WatchedFile& file) {
  ReadContext context = readContext();
  std::lock_guard lock(stateMu_);
  return readFileIncremental(file, state_, context);
}

std::vector<LogEntry> LogsModule::readAllLocked() {
  ReadContext context = readContext();
  std::vector<WatchedFile> files;
  {
    std::shared_lock lock(*config_.mutex);
    files = config_.section->WatchedFiles;
  }
  std::vector<LogEntry> all;
  for (const auto& file : files) {
    if (!file.Enabled.value_or(true)) continue;
    auto entries = readFileIncremental(file, state_, context);
    if (!entries) {
      consolef("Error reading {}: {}\n", file.Path, entries.error().message());
      continue;
    }
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }
  return all;
}

std::vector<LogEntry> LogsModule::CollectNewLogs() {
  std::lock_guard lock(stateMu_);
  std::vector<LogEntry> entries = readAllLocked();
  if (auto s = SaveState(); !s) consolef("Warning: failed to save state: {}\n", s.error().message());
  return entries;
}

Status LogsModule::LoadState() {
  std::string path;
  {
    std::shared_lock lock(*config_.mutex);
    path = config_.section->StateFile;
  }
  auto loaded = loadFileState(path);
  if (!loaded) return fail(loaded.error());
  std::lock_guard lock(stateMu_);
  state_ = std::move(*loaded);
  return {};
}

// Callers hold stateMu_ (CollectNewLogs, CollectAndPush) so that the table
// does not change while it is written.
Status LogsModule::SaveState() {
  std::string path;
  {
    std::shared_lock lock(*config_.mutex);
    path = config_.section->StateFile;
  }
  return saveFileState(path, state_);
}

FileState LogsModule::GetState() {
  std::lock_guard lock(stateMu_);
  return state_;
}

LogsConfig LogsModule::GetConfig() {
  std::shared_lock lock(*config_.mutex);
  return *config_.section;
}

std::vector<LogEntry> LogsModule::processEntries(std::vector<LogEntry> entries) {
  if (processors_.empty()) return entries;
  std::vector<LogEntry> kept;
  for (const auto& entry : entries) {
    std::optional<LogEntry> current = entry;
    for (const auto& p : processors_) {
      auto out = p->Process(*current);
      if (!out) {
        consolef("Processor {} failed: {}\n", p->Name(), out.error().message());
        current.reset();
      } else {
        current = std::move(*out);
      }
      if (!current) break;
    }
    if (current) kept.push_back(std::move(*current));
  }
  return kept;
}

std::shared_ptr<LokiClient> LogsModule::client() {
  std::lock_guard lock(clientMu_);
  return client_;
}

void LogsModule::setClient(std::shared_ptr<LokiClient> client) {
  std::lock_guard lock(clientMu_);
  client_ = std::move(client);
}

bool LogsModule::saveBuffer() {
  std::string path;
  {
    std::shared_lock lock(*config_.mutex);
    path = config_.section->BufferFile;
  }
  if (path.empty()) return true;
  if (auto s = buffer_.SaveToFile(path); !s) {
    consolef("Warning: failed to save buffer: {}\n", s.error().message());
    return false;
  }
  return true;
}

void LogsModule::pushBufferedLogs() {
  auto loki = client();
  if (!loki) return;
  std::vector<LogEntry> entries = buffer_.GetAll();
  if (entries.empty()) return;
  auto s = breaker_.Call([&] { return loki->PushLogsWithRetry(entries, hostID_, DefaultRetryConfig); });
  if (!s) {
    consolef("Failed to push buffered logs: {}\n", s.error().message());
    if (auto b = buffer_.Add(std::move(entries)); !b) consolef("Failed to re-buffer logs: {}\n", b.error().message());
  } else {
    consolef("Successfully pushed {} buffered log entries to Loki\n", entries.size());
  }
  (void)saveBuffer();
}

void LogsModule::saveStateReporting(std::string_view failureText) {
  if (auto s = SaveState(); !s) consolef("{}{}\n", failureText, s.error().message());
}

Status LogsModule::CollectAndPush() {
  std::lock_guard run(runMu_);
  if (size_t n = buffer_.Count(); n > 0) {
    consolef("Attempting to push {} buffered entries\n", n);
    pushBufferedLogs();
  }
  // The read positions are saved only once the new entries are delivered or
  // in the buffer file, so a crash in between reads them again.
  std::lock_guard state(stateMu_);
  std::vector<LogEntry> entries = readAllLocked();
  if (entries.empty()) {
    saveStateReporting("Warning: failed to save state: ");
    consoleLine("No new log entries to push");
    return {};
  }
  entries = processEntries(std::move(entries));

  auto keep = [&]() {
    if (auto b = buffer_.Add(std::move(entries)); !b) consolef("Failed to buffer logs: {}\n", b.error().message());
    // Positions stay unsaved while the entries are not on disk.
    if (saveBuffer()) saveStateReporting("Failed to save state: ");
  };
  auto loki = client();
  if (!loki) {
    consoleLine("Loki credentials not configured, buffering logs");
    keep();
    return fail("loki not configured, logs buffered");
  }
  auto s = breaker_.Call([&] { return loki->PushLogsWithRetry(entries, hostID_, DefaultRetryConfig); });
  if (!s) {
    consolef("Failed to push logs to Loki: {}\n", s.error().message());
    keep();
    return wrapFail("failed to push logs, buffered for retry", s.error());
  }
  consolef("Successfully pushed {} log entries to Loki\n", entries.size());
  // Entries put back by the buffered push above stay in the buffer.
  (void)saveBuffer();
  saveStateReporting("Failed to save state: ");
  return {};
}

Status LogsModule::UpdateLokiConfig(const LokiConfig& lokiConfig) {
  std::shared_ptr<LokiClient> built;
  Error failure;
  bool changed = false;
  {
    std::unique_lock lock(*config_.mutex);
    std::optional<LokiConfig>& installed = config_.section->Loki;
    changed = !installed || installed->Endpoint != lokiConfig.Endpoint || installed->Username != lokiConfig.Username ||
              installed->Password != lokiConfig.Password;
    if (installed) installed->Destroy();
    installed = lokiConfig;
    if (auto s = IsValid(lokiConfig); !s) {
      failure = Error::wrap("invalid loki config", s.error());
    } else {
      auto client = NewLokiClient(lokiConfig, config_.section->DefaultLabels,
                                  deps_.loki ? deps_.loki() : productionLokiDependencies());
      if (!client) {
        failure = Error::wrap("failed to create loki client", client.error());
      } else {
        built = std::move(*client);
      }
    }
  }
  setClient(built);
  if (!built) return fail(failure);
  consolef("Loki credentials updated and validated (endpoint: {}, user: {})\n", redactUrl(lokiConfig.Endpoint),
           lokiConfig.Username);
  if (changed) {
    std::lock_guard run(runMu_);
    if (size_t n = buffer_.Count(); n > 0) {
      consolef("Credentials changed, pushing {} buffered log entries\n", n);
      pushBufferedLogs();
    }
  }
  return {};
}

void LogsModule::UpdateWatchedFiles(const std::vector<WatchedFile>& files) {
  std::vector<WatchedFile> accepted;
  for (const auto& f : files) {
    if (accepted.size() == kMaxServerWatchedFiles) {
      reportRejected(tooMany());
      continue;
    }
    if (auto e = ValidateWatchedFile(f)) {
      reportRejected(*e);
      continue;
    }
    accepted.push_back(f);
  }
  {
    std::unique_lock lock(*config_.mutex);
    config_.section->WatchedFiles = accepted;
    serverPaths_.clear();
    for (const auto& f : accepted) serverPaths_.insert(f.Path);
  }
  consolef("Updated watched files from server: {} files\n", accepted.size());
}

Status LogsModule::FetchWatchedFilesFromServer() {
  auto answer = deps_.api->GetLogsConfig();
  if (!answer) return wrapFail("failed to fetch logs config from server", answer.error());
  if (!answer->Enabled) {
    consoleLine("Server logs disabled, using local configuration");
    return {};
  }
  std::vector<WatchedFile> accepted;
  size_t rejected = 0;
  for (const auto& dto : answer->WatchedFiles.value_or(std::vector<WatchedFileDto>{})) {
    WatchedFile file{dto.Path, dto.Labels, dto.Enabled};
    if (accepted.size() == kMaxServerWatchedFiles) {
      reportRejected(tooMany());
      ++rejected;
      continue;
    }
    if (auto e = ValidateWatchedFile(file)) {
      reportRejected(*e);
      ++rejected;
      continue;
    }
    accepted.push_back(std::move(file));
  }
  if (rejected > 0) consolef("Warning: Rejected {} watched files from server due to validation failures\n", rejected);
  if (accepted.empty()) return {};
  size_t count;
  {
    std::unique_lock lock(*config_.mutex);
    std::vector<WatchedFile> merged = accepted;
    for (const auto& local : config_.section->WatchedFiles) {
      bool replaced = false;
      for (const auto& a : accepted) replaced = replaced || a.Path == local.Path;
      if (!replaced) merged.push_back(local);
    }
    config_.section->WatchedFiles = std::move(merged);
    count = config_.section->WatchedFiles.size();
    for (const auto& f : accepted) serverPaths_.insert(f.Path);
  }
  consolef("Updated watched files from server: {} files\n", count);
  return {};
}

ValueMap LogsModule::GetMetrics() {
  ValueMap m;
  m["buffer_count"] = Value(static_cast<int64_t>(buffer_.Count()));
  m["buffer_size_bytes"] = Value::int64(buffer_.SizeBytes());
  m["circuit_breaker"] = Value(breaker_.GetState());
  if (auto loki = client()) {
    ClientMetrics c = loki->GetMetrics();
    m["push_total"] = Value::int64(c.PushTotal);
    m["push_success"] = Value::int64(c.PushSuccessTotal);
    m["push_errors"] = Value::int64(c.PushErrorsTotal);
    m["bytes_sent"] = Value::int64(c.BytesSentTotal);
  }
  return m;
}

LogsDependencies productionLogsDependencies(ApiInterface& api) {
  LogsDependencies d;
  d.api = &api;
  d.clock = &systemClock();
  d.hostname = &systemHostname;
  d.loki = &productionLokiDependencies;
  return d;
}

}  // namespace halvora::logs
