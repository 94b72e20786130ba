/*
 * Reads new lines from the watched files and ships them to Loki. CollectAndPush() is the main
 * path: it retries the buffer first, then readAll() gathers new entries, processEntries() filters
 * them and the circuit breaker guards the push; entries that fail go to the buffer. Positions in
 * state_ advance in memory at once, while inflight_ remembers the earlier ones, which
 * savePositions() writes until the entries are settled. Credentials and watched files can be
 * swapped at run time, and NewLogsModule() loads positions and buffer before it hands the module
 * out.
 */
#include "modules/logs/logs_module.h"

#include "core/http/http_client.h"
#include "core/log.h"
#include "core/text.h"
#include "modules/logs/validation.h"

namespace halvora::logs {
namespace {

using namespace std::chrono_literals;

constexpr int kBreakerFailures = 5;
constexpr auto kBreakerReset = 300s;

// The refused files of one list from the server: the first of each kind is
// reported whole, the others of that kind in one line with their count.
class Rejections {
 public:
  // Fields that begin with label_value[ differ in what follows the bracket; folding them into one
  // kind keeps many bad labels from printing a full warning each.
  void add(const ValidationError& e) {
    add(e.Field.starts_with("label_value[") ? "label_value" : e.Field, e);
  }
  void add(const std::string& kind, const ValidationError& e) {
    ++total_;
    // operator[] starts a new kind at zero, so the old value is zero just for the first file of
    // that kind.
    if (kinds_[kind]++ == 0) {
      consolef("Warning: Rejecting watched file from server due to validation failure: {}\n", outsideText(e.text()));
    }
  }
  // Files beyond the bound, refused without being examined.
  void addOverflow(size_t n) {
    // Zero has to leave here, since n - 1 below would wrap around.
    if (n == 0) return;
    add("count", ValidationError{"path", "more than " + std::to_string(kMaxServerWatchedFiles) + " watched files"});
    // add() has already counted one of the n files. With 44 files over the bound, one full warning
    // is printed and summarise() reports 43 more.
    total_ += n - 1;
    kinds_["count"] += n - 1;
  }
  void summarise() const {
    for (const auto& [kind, n] : kinds_) {
      if (n > 1) consolef("Warning: Rejected {} more watched files from server for the same reason ({})\n", n - 1, kind);
    }
  }
  size_t total() const { return total_; }

 private:
  std::map<std::string, size_t> kinds_;
  size_t total_ = 0;
};

}  // namespace

LogsModule::LogsModule(const ModuleContext& context, LogsOptions options)
    : context_(context),
      config_(options.section),
      api_(options.api),
      hostID_(std::move(options.hostID)),
      loki_(options.loki ? std::move(options.loki) : std::function<LokiDependencies()>(productionLokiDependencies)),
      health_(options.health),
      breaker_(kBreakerFailures, kBreakerReset, *context_.clock) {
  // The observer captures the recorder pointer and not the module, and it is set while no other
  // thread can reach the buffer.
  if (HealthRecorder* health = health_) buffer_.setDropObserver([health](size_t n) { health->LogEntriesDropped(n); });
}

Result<std::unique_ptr<LogsModule>> NewLogsModule(const ModuleContext& context, LogsOptions options) {
  // Copied here because options is moved into the module further down.
  const SharedLogsConfig config = options.section;
  if (config.section == nullptr || config.mutex == nullptr) {
    return fail("the logs module needs its configuration section");
  }
  std::string bufferFile;
  {
    // The lock must end with this block: LoadState() locks the same mutex, which is not recursive.
    std::unique_lock lock(*config.mutex);
    if (config.section->MaxBatchSize < 0) return fail("max_batch_size must not be negative");
    if (config.section->MaxLineLength < 0) return fail("max_line_length must not be negative");
    bufferFile = config.section->BufferFile;
    // What a save of the configuration writes back: the file's own list.
    if (!config.section->ConfiguredWatchedFiles) config.section->ConfiguredWatchedFiles = config.section->WatchedFiles;
  }
  auto module = std::make_unique<LogsModule>(context, std::move(options));
  if (auto s = module->LoadState(); !s) return wrapFail("failed to load state", s.error());
  if (!bufferFile.empty()) {
    if (auto s = module->buffer().LoadFromFile(bufferFile); !s) {
      consolef("Warning: failed to load buffer: {}\n", s.error().message());
    }
  }
  // Comes after the load, so the recorder starts with the number of entries carried over from the
  // buffer file.
  module->noteBuffered();
  return module;
}

bool LogsModule::CanRun() {
  std::shared_lock lock(*config_.mutex);
  return config_.section->Enabled;
}

ValueMap LogsModule::CollectModuleData() {
  // The atomic count spares module data a wait for readMu_, which a file read may be holding.
  const int64_t tracked = tracked_.load();
  ValueMap data;
  {
    std::shared_lock lock(*config_.mutex);
    const LogsConfig& c = *config_.section;
    int64_t enabled = 0;
    // A file without an Enabled value counts as enabled, the same rule readAll() applies.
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
  // The handler captures this, so the table must not be used after the module is gone.
  table["collect"] = [this](const ValueMap&) -> Result<Value> {
    // Never waits for a delivery in flight: the command may come from the
    // server exchange.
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
  // Counts disabled files as well, unlike the watched_files figure in CollectModuleData().
  state["watched_files"] = Value(static_cast<int64_t>(config_.section->WatchedFiles.size()));
  state["buffer_enabled"] = Value(!config_.section->BufferFile.empty());
  return Value(std::move(state));
}

Result<std::optional<ReconciliationResult>> LogsModule::ReconcileToDesiredState(const Value&) {
  // The desired state is ignored; the answer is success with a list of changes that is present but
  // empty.
  ReconciliationResult result;
  result.ModuleName = "logs";
  result.ChangesApplied = std::vector<ChangeRecord>{};
  result.Success = true;
  return std::optional<ReconciliationResult>(std::move(result));
}

Status LogsModule::ValidateDesiredState(const Value&) { return {}; }

ReadContext LogsModule::readContext() {
  std::shared_lock lock(*config_.mutex);
  ReadContext context{{config_.section->MaxBatchSize, config_.section->MaxLineLength}, context_.clock, context_.hostname, {}};
  // The context points to open_ itself, not to a copy, so it must not be used once readMu_ is
  // released.
  context.open = &open_;
  if (!serverPaths_.empty()) {
    // The paths are captured by copy because the configuration lock is gone when the check runs.
    // Local files pass, and so does a file opened under its own path; a path named by the server
    // that resolves elsewhere must match one of the AllowedLogDirectories patterns.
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
  std::lock_guard lock(readMu_);
  ReadContext context = readContext();
  // Advances state_ in memory without adding to inflight_, so the next save writes the new
  // position unless a delivery already has this file in flight.
  auto entries = readFileIncremental(file, state_, context);
  tracked_ = static_cast<int64_t>(state_.Files.size());
  return entries;
}

std::vector<LogEntry> LogsModule::readAll(bool delivering) {
  std::lock_guard lock(readMu_);
  ReadContext context = readContext();
  std::vector<WatchedFile> files;
  {
    std::shared_lock lock(*config_.mutex);
    // A copy, so that the configuration lock is free while the files are read.
    files = config_.section->WatchedFiles;
  }
  std::vector<LogEntry> all;
  std::set<std::string> reading;
  for (const auto& file : files) {
    if (!file.Enabled.value_or(true)) continue;
    // Noted before the read, so a file that fails this time is still in the set given to
    // retainOnly().
    reading.insert(file.Path);
    // Has to be fetched before the read, which updates the record in state_.
    std::optional<FileInfo> before = state_.GetFileInfo(file.Path);
    auto entries = readFileIncremental(file, state_, context);
    if (!entries) {
      consolef("Error reading {}: {}\n", outsideText(file.Path), outsideText(entries.error().message()));
      continue;
    }
    // try_emplace keeps the oldest record. If one round moved a file from 100 to 200 and could not
    // be settled, a second round up to 300 still leaves 100 as the position to save. A file
    // without new entries is left out, as nothing of it awaits delivery.
    if (delivering && !entries->empty()) inflight_.try_emplace(file.Path, before);
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }
  open_.retainOnly(reading);
  tracked_ = static_cast<int64_t>(state_.Files.size());
  if (health_ != nullptr && !all.empty()) health_->LogEntriesRead(all.size());
  return all;
}

std::vector<LogEntry> LogsModule::CollectNewLogs() {
  std::vector<LogEntry> entries = readAll(false);
  // Does not settle, so a push running at the same time keeps the earlier positions of its files
  // on disk.
  saveStateReporting("Warning: failed to save state: ", false);
  return entries;
}

Status LogsModule::LoadState() {
  std::string path;
  {
    std::shared_lock lock(*config_.mutex);
    path = config_.section->StateFile;
  }
  // Loaded into a local first: readMu_ is held just for the swap, and a failed load leaves state_
  // as it was.
  auto loaded = loadFileState(path);
  if (!loaded) return fail(loaded.error());
  std::lock_guard lock(readMu_);
  state_ = std::move(*loaded);
  tracked_ = static_cast<int64_t>(state_.Files.size());
  return {};
}

Status LogsModule::SaveState() { return savePositions(false); }

Status LogsModule::savePositions(bool settle) {
  std::string path;
  {
    std::shared_lock lock(*config_.mutex);
    path = config_.section->StateFile;
  }
  std::lock_guard lock(readMu_);
  // Clearing and saving share one hold of readMu_, so no read can add to inflight_ between the
  // two.
  if (settle) inflight_.clear();
  if (inflight_.empty()) return saveFileState(path, state_);
  // Only the copy is turned back; state_ keeps the new positions, or the next read would return
  // the same lines again. For a file read from 500 to 800 and still in flight, memory says 800 and
  // the state file 500.
  FileState saved = state_;
  for (const auto& [file, before] : inflight_) {
    if (before) {
      saved.SetFileInfo(file, *before);
    } else {
      // No earlier record means the file was new to that read; without one in the saved state it
      // is new again after a restart.
      saved.Files.erase(file);
    }
  }
  return saveFileState(path, saved);
}

FileState LogsModule::GetState() {
  std::lock_guard lock(readMu_);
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
    // Each processor gets what the one before it returned. An error drops the entry just as
    // nullopt does, and the rest of the chain is skipped for it.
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
  // The returned copy keeps the client alive for a push in progress even if setClient() replaces
  // it meanwhile.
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
  // Without a configured buffer file there is nothing to write; returning true lets the caller
  // move the read positions on.
  if (path.empty()) return true;
  if (auto s = buffer_.SaveToFile(path); !s) {
    consolef("Warning: failed to save buffer: {}\n", s.error().message());
    return false;
  }
  return true;
}

void LogsModule::pushBufferedLogs(const RetryConfig& retry) {
  auto loki = client();
  // Checked before GetAll(), so that without a client the entries simply stay in the buffer.
  if (!loki) return;
  // This empties the buffer in memory only. What the buffer file holds stays there until the save
  // below, so a crash during the push finds those entries again.
  std::vector<LogEntry> entries = buffer_.GetAll();
  if (entries.empty()) return;
  // The breaker can refuse the call without running the lambda; the flag lets notePush() tell a
  // refusal from a failed push.
  bool attempted = false;
  auto s = breaker_.Call([&] {
    attempted = true;
    return loki->PushLogsWithRetry(entries, hostID_, retry);
  });
  notePush(s, attempted, entries.size(), *loki);
  if (!s) {
    consolef("Failed to push buffered logs: {}\n", outsideText(s.error().message()));
    // Add() appends, and the module calls it only with runMu_ held, so no newer entries can have
    // slipped in ahead of these.
    if (auto b = buffer_.Add(std::move(entries)); !b) consolef("Failed to re-buffer logs: {}\n", b.error().message());
  } else {
    // The buffer file is rewritten below after a success too; otherwise a restart would load the
    // accepted entries and send them again.
    consolef("Successfully pushed {} buffered log entries to Loki\n", entries.size());
  }
  (void)saveBuffer();
  noteBuffered();
}

void LogsModule::notePush(const Status& pushed, bool attempted, size_t entries, const LokiClient& loki) {
  HealthRecorder* health = health_;
  if (health == nullptr) return;
  health->LogPushCircuitState(breaker_.GetState());
  if (pushed) {
    health->LogEntriesPushed(entries);
    return;
  }
  // A refused call sent nothing, so the last error type of the client would belong to an earlier
  // push and is not consulted.
  LogPushFailure cause = LogPushFailure::CircuitOpen;
  if (attempted) {
    auto type = loki.lastErrorType();
    // The missing type is tested first because the later tests dereference it. Whatever is neither
    // a client error nor a rate limit counts as a server error.
    cause = !type                               ? LogPushFailure::Transport
            : *type == ErrorType::ClientError   ? LogPushFailure::Rejected
            : *type == ErrorType::RateLimited   ? LogPushFailure::RateLimited
                                                : LogPushFailure::ServerError;
  }
  health->LogPushFailed(cause);
}

void LogsModule::noteBuffered() {
  if (health_ != nullptr) health_->LogEntriesBuffered(buffer_.Count());
}

void LogsModule::saveStateReporting(std::string_view failureText, bool settle) {
  if (auto s = savePositions(settle); !s) consolef("{}{}\n", failureText, outsideText(s.error().message()));
}

Status LogsModule::CollectAndPush() {
  // Held to the end, so deliveries never overlap and the buffered entries are tried before the
  // newer ones read below.
  std::lock_guard run(runMu_);
  if (size_t n = buffer_.Count(); n > 0) {
    consolef("Attempting to push {} buffered entries\n", n);
    pushBufferedLogs(DefaultRetryConfig);
  }
  // The saved read positions of the files read here stay behind until the
  // new entries are delivered or in the buffer file, so a crash in between
  // reads them again. No lock but runMu_ is held during the push.
  std::vector<LogEntry> entries = readAll(true);
  if (entries.empty()) {
    // Nothing is settled here: an earlier round may have left files in inflight_ because its
    // entries did not reach the buffer file, and their old positions must stay on disk.
    saveStateReporting("Warning: failed to save state: ", false);
    consoleLine("No new log entries to push");
    return {};
  }
  entries = processEntries(std::move(entries));

  // Moves the entries away, so anything that still needs them, such as the count given to
  // notePush(), has to run before this is called.
  auto keep = [&]() {
    if (auto b = buffer_.Add(std::move(entries)); !b) consolef("Failed to buffer logs: {}\n", b.error().message());
    // Positions stay behind while the entries are not on disk.
    if (saveBuffer()) saveStateReporting("Failed to save state: ", true);
  };
  auto loki = client();
  if (!loki) {
    consoleLine("Loki credentials not configured, buffering logs");
    keep();
    if (health_ != nullptr) health_->LogPushFailed(LogPushFailure::NotConfigured);
    noteBuffered();
    // An error although the entries are kept, so the caller learns that nothing was delivered.
    return fail("loki not configured, logs buffered");
  }
  bool attempted = false;
  auto s = breaker_.Call([&] {
    attempted = true;
    return loki->PushLogsWithRetry(entries, hostID_, DefaultRetryConfig);
  });
  notePush(s, attempted, entries.size(), *loki);
  if (!s) {
    consolef("Failed to push logs to Loki: {}\n", outsideText(s.error().message()));
    keep();
    noteBuffered();
    return wrapFail("failed to push logs, buffered for retry", Error(outsideText(s.error().message())));
  }
  consolef("Successfully pushed {} log entries to Loki\n", entries.size());
  // Entries put back by the buffered push above stay in the buffer.
  (void)saveBuffer();
  noteBuffered();
  // Loki has accepted the new entries, so the positions of their files may now go to disk.
  saveStateReporting("Failed to save state: ", true);
  return {};
}

Status LogsModule::UpdateLokiConfig(const LokiConfig& lokiConfig) {
  std::shared_ptr<LokiClient> built;
  Error failure;
  bool changed = false;
  {
    std::unique_lock lock(*config_.mutex);
    std::optional<LokiConfig>& installed = config_.section->Loki;
    // Compared before the old value is destroyed and overwritten. The same credentials sent again
    // rebuild the client but do not trigger a push of the buffer.
    changed = !installed || installed->Endpoint != lokiConfig.Endpoint || installed->Username != lokiConfig.Username ||
              installed->Password != lokiConfig.Password;
    if (installed) installed->Destroy();
    installed = lokiConfig;
    if (auto s = IsValid(lokiConfig); !s) {
      failure = Error::wrap("invalid loki config", s.error());
    } else {
      // Built with the configuration lock still held, as DefaultLabels is read from the shared
      // section.
      auto client = NewLokiClient(lokiConfig, config_.section->DefaultLabels,
                                  loki_());
      if (!client) {
        failure = Error::wrap("failed to create loki client", client.error());
      } else {
        built = std::move(*client);
      }
    }
  }
  // After a failure built is null, and this call removes the previous client as well: new entries
  // then go to the buffer until a valid configuration arrives.
  setClient(built);
  if (!built) return fail(failure);
  consolef("Loki credentials updated and validated (endpoint: {}, user: {})\n", outsideText(redactUrl(lokiConfig.Endpoint)),
           outsideText(lokiConfig.Username));
  if (changed) {
    // Called from the server exchange: never waits for a delivery in flight
    // (that one, or the next collection, takes the buffer along).
    std::unique_lock run(runMu_, std::try_to_lock);
    size_t n = buffer_.Count();
    // run owns nothing when another thread holds runMu_. pushBufferedLogs() requires that lock, so
    // the entries are left where they are in that case.
    if (n > 0 && !run) {
      consolef("Credentials changed, {} buffered log entries go with the delivery in progress or the next one\n", n);
    } else if (n > 0) {
      consolef("Credentials changed, pushing {} buffered log entries\n", n);
      pushBufferedLogs(kHandOverRetryConfig);
    }
  }
  return {};
}

void LogsModule::UpdateWatchedFiles(const std::vector<WatchedFile>& files) {
  std::vector<WatchedFile> accepted;
  Rejections rejections;
  size_t examined = 0;
  for (const auto& f : files) {
    // The bound counts accepted files, so refused ones use up no places. Of 300 files with 10 bad
    // ones among the first 266, 256 are accepted once 266 are examined, and the other 34 go to
    // addOverflow().
    if (accepted.size() == kMaxServerWatchedFiles) break;
    ++examined;
    if (auto e = ValidateWatchedFile(f)) {
      rejections.add(*e);
      continue;
    }
    accepted.push_back(f);
  }
  rejections.addOverflow(files.size() - examined);
  rejections.summarise();
  {
    std::unique_lock lock(*config_.mutex);
    // Replaces the whole list, local files included, where FetchWatchedFilesFromServer() merges.
    // serverPaths_ is rebuilt under the same hold of the lock, since readContext() decides from it
    // which files to confine.
    config_.section->WatchedFiles = accepted;
    serverPaths_.clear();
    for (const auto& f : accepted) serverPaths_.insert(f.Path);
  }
  consolef("Updated watched files from server: {} files\n", accepted.size());
}

Status LogsModule::FetchWatchedFilesFromServer() {
  if (api_ == nullptr) return fail("no server to ask for watched files");
  auto answer = api_->GetLogsConfig();
  if (!answer) return wrapFail("failed to fetch logs config from server", Error(outsideText(answer.error().message())));
  if (!answer->Enabled) {
    consoleLine("Server logs disabled, using local configuration");
    return {};
  }
  std::vector<WatchedFile> accepted;
  Rejections rejections;
  // A named empty list gives the reference below something to bind to, so the files of the answer
  // need no copy.
  const std::vector<WatchedFileDto> none;
  const std::vector<WatchedFileDto>& listed = answer->WatchedFiles ? *answer->WatchedFiles : none;
  size_t examined = 0;
  for (const auto& dto : listed) {
    if (accepted.size() == kMaxServerWatchedFiles) break;
    ++examined;
    WatchedFile file{dto.Path, dto.Labels, dto.Enabled};
    if (auto e = ValidateWatchedFile(file)) {
      rejections.add(*e);
      continue;
    }
    accepted.push_back(std::move(file));
  }
  rejections.addOverflow(listed.size() - examined);
  rejections.summarise();
  if (size_t n = rejections.total(); n > 0) {
    consolef("Warning: Rejected {} watched files from server due to validation failures\n", n);
  }
  // An answer without a single usable file leaves the current list and serverPaths_ untouched.
  if (accepted.empty()) return {};
  size_t count;
  {
    std::unique_lock lock(*config_.mutex);
    // The server's new files replace its earlier ones; the local files stay
    // behind them, unless the server names the same path.
    std::set<std::string> named;
    // The paths are collected first because accepted is moved from on the next line.
    for (const auto& a : accepted) named.insert(a.Path);
    std::vector<WatchedFile> merged = std::move(accepted);
    for (const auto& current : config_.section->WatchedFiles) {
      // Skips what the server names now and what it named before. If A and B came from the server
      // and C is local, an answer with B and D gives B, D, C. serverPaths_ must still hold the old
      // names here, so it is replaced only after the loop.
      if (named.contains(current.Path) || serverPaths_.contains(current.Path)) continue;
      merged.push_back(current);
    }
    config_.section->WatchedFiles = std::move(merged);
    count = config_.section->WatchedFiles.size();
    serverPaths_ = std::move(named);
  }
  consolef("Updated watched files from server: {} files\n", count);
  return {};
}

ValueMap LogsModule::GetMetrics() {
  ValueMap m;
  m["buffer_count"] = Value(static_cast<int64_t>(buffer_.Count()));
  m["buffer_size_bytes"] = Value::int64(buffer_.SizeBytes());
  m["circuit_breaker"] = Value(breaker_.GetState());
  // The push figures belong to the current client: their keys are missing while there is none, and
  // the counts of a replaced client are not carried over.
  if (auto loki = client()) {
    ClientMetrics c = loki->GetMetrics();
    m["push_total"] = Value::int64(c.PushTotal);
    m["push_success"] = Value::int64(c.PushSuccessTotal);
    m["push_errors"] = Value::int64(c.PushErrorsTotal);
    m["bytes_sent"] = Value::int64(c.BytesSentTotal);
  }
  return m;
}

}  // namespace halvora::logs
