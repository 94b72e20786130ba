// The "logs" module: reads the watched log files, delivers new lines to Loki
// through the circuit breaker and the retrying client, keeps what cannot be
// delivered in the buffer, and takes Loki credentials and watched files from
// the management server.
//
// Delivery is at least once: an entry leaves the buffer only once Loki has
// accepted it, and the saved read positions never run ahead of what is
// delivered or written to the buffer file. A crash may thus send lines twice,
// never lose them.
//
// Thread safety: the collection job, the exchange's hand-overs, module data
// and the command pipe may call in at once. Deliveries take turns (runMu_,
// the only lock held across a push; only deliveries take it, and the
// exchange's hand-over of credentials never waits for it). Reads of the
// watched files and the read positions (readMu_, held for one bounded read
// per file), the client reference (clientMu_) and the shared configuration
// section (the configuration's own reader/writer lock) each have a lock; the
// buffer and the breaker lock themselves. Module data and GetMetrics wait
// for none of runMu_ and readMu_. Lock order: runMu_, readMu_,
// configuration, clientMu_.
//
// While a delivery is in flight, the saved read positions of the files it
// read stay where they were before (inflight_), also when the "collect"
// command saves meanwhile.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dto/logs.h"
#include "interfaces/api.h"
#include "interfaces/health_recorder.h"
#include "interfaces/log_shipper.h"
#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "modules/logs/circuit_breaker.h"
#include "modules/logs/file_reader.h"
#include "modules/logs/file_state.h"
#include "modules/logs/log_buffer.h"
#include "modules/logs/loki_client.h"

namespace halvora::logs {

// A hook for entries before delivery: the entry to keep (possibly changed),
// nullopt to drop it, or an error. None is installed in the agent.
class LogProcessor {
 public:
  virtual ~LogProcessor() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::optional<LogEntry>> Process(const LogEntry& entry) = 0;
};

// The configuration's "logs" section, shared with the configuration tree:
// what the module changes there is what the next save writes. Changed and
// read under the tree's reader/writer lock.
struct SharedLogsConfig {
  LogsConfig* section = nullptr;
  std::shared_mutex* mutex = nullptr;
};

// What the logs module is built with besides the context, whose clock and
// host name it uses (the Loki clients get their own outside world).
struct LogsOptions {
  // The settings tree's section and its lock; both must outlive the module.
  SharedLogsConfig section;
  ApiInterface* api = nullptr;  // for the server's watched-file list
  std::string hostID;           // the agent's id, sent with every push
  // The outside world of each new Loki client.
  std::function<LokiDependencies()> loki = productionLokiDependencies;
  // Where reading and delivery figures go; null: nowhere. Outlives the module.
  HealthRecorder* health = nullptr;
};

class LogsModule final : public ModuleInterface, public LogShipper {
 public:
  // Use NewLogsModule.
  LogsModule(const ModuleContext& context, LogsOptions options);

  bool CanRun() override;
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "logs"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  [[nodiscard]] Status UpdateLokiConfig(const LokiConfig& config) override;
  void UpdateWatchedFiles(const std::vector<WatchedFile>& files) override;
  [[nodiscard]] Status FetchWatchedFilesFromServer() override;
  [[nodiscard]] Status CollectAndPush() override;
  ValueMap GetMetrics() override;

  // Reads what is new in one file; updates the read positions in memory.
  [[nodiscard]] Result<std::vector<LogEntry>> ReadFileIncremental(const WatchedFile& file);
  // Reads every enabled watched file and saves the read positions.
  std::vector<LogEntry> CollectNewLogs();
  [[nodiscard]] Status LoadState();
  [[nodiscard]] Status SaveState();
  FileState GetState();
  LogsConfig GetConfig();
  void setProcessors(std::vector<std::shared_ptr<LogProcessor>> processors) { processors_ = std::move(processors); }
  std::vector<LogEntry> processEntries(std::vector<LogEntry> entries);

  // For loading at build time.
  LogBuffer& buffer() { return buffer_; }
  // Tells the health recorder, if any, how many entries wait in the buffer.
  void noteBuffered();

 private:
  // Reads every enabled watched file. For a delivery, the records before the
  // read are kept in inflight_ until settled.
  std::vector<LogEntry> readAll(bool delivering);
  // Saves the read positions, those of deliveries in flight as they were
  // before; `settle` first ends the delivery in flight.
  [[nodiscard]] Status savePositions(bool settle);
  void saveStateReporting(std::string_view failureText, bool settle);
  void pushBufferedLogs(const RetryConfig& retry);  // REQUIRES: runMu_ held
  // Tells the recorder how a delivery went. REQUIRES: runMu_ held.
  void notePush(const Status& pushed, bool attempted, size_t entries, const LokiClient& loki);
  [[nodiscard]] bool saveBuffer();
  std::shared_ptr<LokiClient> client();
  void setClient(std::shared_ptr<LokiClient> client);
  ReadContext readContext();  // REQUIRES: readMu_ held

  const ModuleContext context_;
  SharedLogsConfig config_;
  ApiInterface* const api_;
  const std::string hostID_;
  const std::function<LokiDependencies()> loki_;
  HealthRecorder* const health_;
  std::vector<std::shared_ptr<LogProcessor>> processors_;

  // Paths of the watched files the server named: their opened file must stay
  // inside the allowed directories at every read, and a new list from the
  // server replaces them. Guarded by the configuration lock.
  std::set<std::string> serverPaths_;

  std::mutex runMu_;
  std::mutex readMu_;
  FileState state_;                                           // guarded by readMu_
  OpenFiles open_;                                            // guarded by readMu_
  std::map<std::string, std::optional<FileInfo>> inflight_;  // guarded by readMu_
  std::atomic<int64_t> tracked_{0};                           // records in state_
  std::mutex clientMu_;
  std::shared_ptr<LokiClient> client_;
  LogBuffer buffer_;
  CircuitBreaker breaker_;
};

// The most watched files the server may name; more are refused unexamined,
// so a server cannot make one collection read (and hold) without end. A new
// list from the server replaces its earlier files, so this bounds them all.
inline constexpr size_t kMaxServerWatchedFiles = 256;
// The one delivery the exchange makes when new credentials arrive: one short
// attempt, so a Loki that does not answer holds up that exchange for seconds,
// not minutes; the collection job retries with the full policy.
inline const RetryConfig kHandOverRetryConfig{0, std::chrono::seconds(1), std::chrono::seconds(30), 2.0,
                                              std::chrono::seconds(5)};

// Builds the module: loads the read positions ("failed to load state: %w")
// and the buffer file (a failure is reported and the buffer starts empty).
// Negative max_batch_size or max_line_length are refused, as a missing
// section is.
[[nodiscard]] Result<std::unique_ptr<LogsModule>> NewLogsModule(const ModuleContext& context, LogsOptions options);

}  // namespace halvora::logs
