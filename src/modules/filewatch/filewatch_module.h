// The "filewatch" module: reports which entries changed in the watched
// directory trees since the module last looked.
//
// Every collection scans each tree against its stored baseline, records the
// new baseline, counts the changes in the agent's metrics and returns a
// summary. Commands: "scan" (a collection on demand), "reset" (drop one
// baseline) and "getChanges" (a preview that records nothing).
//
// Thread safety: every operation runs under one module-wide lock, so the
// exchange, the command pipe and the reconciler may call in at the same time.
// The module owns its state manager, scanner and configuration.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/host.h"
#include "core/value.h"
#include "interfaces/module.h"
#include "interfaces/server_state.h"
#include "modules/filewatch/config.h"
#include "modules/filewatch/scanner.h"
#include "modules/filewatch/state_manager.h"

namespace halvora::filewatch {

// Receives the changes of one tree for the metrics: host name, watched path,
// change type ("modified", "added" or "deleted") and count.
using ChangeCountSink = std::function<void(const std::string& hostname, const std::string& watchPath,
                                           const std::string& changeType, double count)>;

// What the module needs from the outside world.
struct Dependencies {
  HostnameFn hostname;               // the host name for the metric labels
  ChangeCountSink countChanges;      // where change counts go
  Clock* clock = nullptr;            // the current time; must outlive the module
};

// The kernel's host name, the process-wide metrics service and the system clock.
Dependencies productionDependencies();

class FileWatchModule : public ModuleInterface, public ExcludePatternsReceiver {
 public:
  // Runs with effectiveConfig(section): the built-in exclusions come first.
  // REQUIRES: every member of deps is set.
  FileWatchModule(Config section, Dependencies deps);

  bool CanRun() override;
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "filewatch"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  // The server's patterns replace the module's list (defaults included);
  // baselines stay as they are.
  void UpdateExcludePatterns(const std::vector<std::string>& patterns) override;

 private:
  ValueMap collectLocked();
  [[nodiscard]] Result<Value> resetCommand(const ValueMap& args);
  [[nodiscard]] Result<Value> getChangesCommand();

  std::mutex mu_;
  Config config_;  // effective: the exclusions in use, the state file in use
  StateManager stateManager_;
  Scanner scanner_;
  Dependencies deps_;
};

// The module for the configuration's section, as the agent creates it, and,
// for tests, with the given outside world.
std::unique_ptr<FileWatchModule> NewFileWatchModule(Config section);
std::unique_ptr<FileWatchModule> NewFileWatchModule(Config section, Dependencies deps);

}  // namespace halvora::filewatch
