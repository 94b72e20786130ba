// The "filewatch" module: reports which entries changed in the watched
// directory trees since the module last looked.
//
// Every collection scans each tree against its stored baseline, records the
// new baseline, counts the changes in the context's metrics recorder and
// returns a summary. Commands: "scan" (a collection on demand), "reset" (drop one
// baseline) and "getChanges" (a preview that records nothing).
//
// Thread safety: every operation runs under one module-wide lock, so the
// exchange, the command pipe and the reconciler may call in at the same time.
// The module owns its baseline store and scanner; it reads its section of the
// settings tree, which is fixed after loading.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"
#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "interfaces/server_state.h"
#include "modules/filewatch/config.h"
#include "modules/filewatch/tree_scanner.h"
#include "modules/filewatch/baseline_store.h"

namespace halvora::filewatch {

struct FileWatchOptions {
  // The settings tree's section; must outlive the module.
  const Config* section = nullptr;
};

class FileWatchModule : public ModuleInterface, public ExcludePatternsReceiver {
 public:
  // Runs with effectiveExcludePatterns(section) and the state file of
  // stateFileFor. REQUIRES: section outlives the module.
  FileWatchModule(const ModuleContext& context, const Config& section);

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

  void countChanges(const std::string& hostname, const std::string& path, const char* type, int64_t count);

  const ModuleContext context_;
  const Config& section_;
  std::mutex mu_;
  BaselineStore store_;   // guarded by mu_
  TreeScanner scanner_;   // guarded by mu_; holds the exclusions in use
};

// Fails without a section.
[[nodiscard]] Result<std::unique_ptr<FileWatchModule>> NewFileWatchModule(const ModuleContext& context,
                                                                         FileWatchOptions options);

}  // namespace halvora::filewatch
