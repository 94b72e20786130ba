/*
 * Compares the configured trees with their stored baselines and reports the differences. A
 * collection loads the state, scans each tree, replaces the baselines of those that scanned, saves
 * once and returns a summary; the scan command takes the same path. The reset and preview commands
 * also load first, so the file, not memory, is the starting point of each operation. The lock is
 * taken in the public entry points and command handlers; collectLocked, resetCommand and
 * getChangesCommand expect it held, as std::mutex cannot be locked twice by one thread.
 */
#include "modules/filewatch/filewatch_module.h"

#include <sys/stat.h>

#include "core/timefmt.h"

namespace halvora::filewatch {
namespace {

constexpr const char* kNoBaselineMessage = "No baseline state exists for this path";

// Sums over the trees that reported changes.
struct CollectTotals {
  std::vector<std::string> changedFiles;
  int64_t modified = 0;
  int64_t deleted = 0;
  int64_t added = 0;
  // Unset until a tree reports changes, so it also serves as the overall "changed" flag.
  std::optional<TimePoint> latestChange;
};

}  // namespace

// REQUIRES: the context's environment and clock are set; both are dereferenced here, and the store
// keeps a reference to the clock.
FileWatchModule::FileWatchModule(const ModuleContext& context, const Config& section)
    : context_(context),
      section_(section),
      store_(stateFileFor(section.StateFile, *context.environment), *context.clock),
      scanner_(effectiveExcludePatterns(section)) {}

Result<std::unique_ptr<FileWatchModule>> NewFileWatchModule(const ModuleContext& context, FileWatchOptions options) {
  if (options.section == nullptr) return fail("the filewatch module needs its configuration section");
  return std::make_unique<FileWatchModule>(context, *options.section);
}

void FileWatchModule::countChanges(const std::string& hostname, const std::string& path, const char* type,
                                   int64_t count) {
  // Zero counts never reach the recorder.
  if (count > 0) context_.metrics->AddFileWatchChanges("", hostname, path, type, static_cast<double>(count));
}

bool FileWatchModule::CanRun() {
  std::lock_guard lock(mu_);
  if (!section_.Enabled) return false;
  struct stat st {};
  for (const std::string& path : section_.Paths) {
    // One reachable path is enough; the others may be missing.
    if (::stat(path.c_str(), &st) == 0) return true;
  }
  return false;
}

void FileWatchModule::UpdateExcludePatterns(const std::vector<std::string>& patterns) {
  std::lock_guard lock(mu_);
  // Waits for a running scan, which finishes with the old list. The built-in patterns are not
  // added again.
  scanner_ = TreeScanner(patterns);
}

ValueMap FileWatchModule::CollectModuleData() {
  std::lock_guard lock(mu_);
  return collectLocked();
}

ValueMap FileWatchModule::collectLocked() {
  // Replaces the state in memory, so baselines that an earlier failed Save left only there are
  // dropped. On failure nothing is scanned and the result holds just "error".
  if (auto s = store_.Load(); !s) {
    return ValueMap{{"error", Value("Failed to load state: " + s.error().message())}};
  }
  auto host = context_.hostname();
  // A failed hostname lookup does not stop the collection; the metrics then carry an empty host
  // name.
  const std::string hostname = host ? *host : "";

  CollectTotals totals;
  std::vector<std::string> errors;
  for (const std::string& path : section_.Paths) {
    std::optional<PathState> baseline = store_.GetPathState(path);
    // The flag tells a missing baseline apart from the empty PathState passed in its place.
    auto result = scanner_.Scan(path, baseline.value_or(PathState{}), baseline.has_value());
    if (!result) {
      // The tree keeps its old baseline, so the next collection compares against that; the
      // remaining trees are still scanned.
      errors.push_back(path + ": " + result.error().message());
      continue;
    }
    // Done before the check for changes, so an unchanged tree gets a new LastCheck too.
    store_.UpdatePathState(path, result->LastModified, result->FileCount);
    if (!result->ChangesDetected) continue;

    // Modified entries are listed by name, added and deleted ones only counted: two changed files
    // and one addition give a change_count of 3.
    const auto modified = static_cast<int64_t>(result->ChangedFiles.size());
    totals.changedFiles.insert(totals.changedFiles.end(), result->ChangedFiles.begin(),
                               result->ChangedFiles.end());
    totals.modified += modified;
    totals.deleted += result->DeletedCount;
    totals.added += result->AddedCount;
    countChanges(hostname, path, "modified", modified);
    countChanges(hostname, path, "added", result->AddedCount);
    countChanges(hostname, path, "deleted", result->DeletedCount);
    if (!totals.latestChange || result->LastModified > *totals.latestChange) {
      totals.latestChange = result->LastModified;
    }
  }
  // A failed save is reported beside the results instead of replacing them. The file then keeps
  // the old baselines, and the next collection measures from those.
  if (auto s = store_.Save(); !s) errors.push_back("State save failed: " + s.error().message());

  const bool changed = totals.latestChange.has_value();
  ValueMap data{
      {"monitored_paths", Value::strings(section_.Paths)},
      {"last_check", Value(formatUtcSeconds(context_.clock->localTime()))},
      {"changes_detected", Value(changed)},
      {"changed_files", Value::strings(totals.changedFiles)},
      {"change_count", Value(totals.modified + totals.deleted + totals.added)},
      {"modified_count", Value(totals.modified)},
      {"deleted_count", Value(totals.deleted)},
      {"added_count", Value(totals.added)},
      {"last_change_time", Value(changed ? formatRfc3339Seconds(*totals.latestChange) : std::string())},
  };
  // The key exists only when something failed.
  if (!errors.empty()) data.emplace("errors", Value::strings(errors));
  return data;
}

std::optional<CommandTable> FileWatchModule::GetCommands() {
  CommandTable table;
  // The handlers capture this, so the table must not be used after the module is gone. They lock
  // when called, not when the table is built.
  table["scan"] = [this](const ValueMap&) -> Result<Value> {
    std::lock_guard lock(mu_);
    return Value(collectLocked());
  };
  table["reset"] = [this](const ValueMap& args) -> Result<Value> {
    std::lock_guard lock(mu_);
    return resetCommand(args);
  };
  table["getChanges"] = [this](const ValueMap&) -> Result<Value> {
    std::lock_guard lock(mu_);
    return getChangesCommand();
  };
  return table;
}

Result<Value> FileWatchModule::resetCommand(const ValueMap& args) {
  // Loading first carries the other baselines through the save below.
  if (auto s = store_.Load(); !s) return wrapFail("failed to load state", s.error());
  std::string path;
  // A "path" that is missing, not a string or empty falls back to the first configured path.
  if (auto it = args.find("path"); it != args.end() && it->second.isString() && !it->second.asString().empty()) {
    path = it->second.asString();
  } else if (!section_.Paths.empty()) {
    path = section_.Paths.front();
  } else {
    return fail("no path to reset: none given and none configured");
  }
  // The path is not compared with the configured ones; one without a baseline still reports
  // "reset".
  store_.ResetPathState(path);
  if (auto s = store_.Save(); !s) return wrapFail("failed to save state", s.error());
  return Value(ValueMap{
      {"status", Value("reset")},
      {"path", Value(path)},
      {"message", Value("Baseline state reset for " + path)},
  });
}

Result<Value> FileWatchModule::getChangesCommand() {
  if (auto s = store_.Load(); !s) return wrapFail("failed to load state", s.error());
  ValueMap paths;
  for (const std::string& path : section_.Paths) {
    std::optional<PathState> baseline = store_.GetPathState(path);
    if (!baseline) {
      paths.insert_or_assign(path, Value(ValueMap{{"status", Value("no_baseline")},
                                                  {"message", Value(kNoBaselineMessage)}}));
      continue;
    }
    // Neither UpdatePathState nor Save follows, so repeated previews measure from the same
    // baseline and hide nothing from the next collection.
    auto result = scanner_.Scan(path, *baseline, true);
    if (!result) {
      paths.insert_or_assign(path, Value(ValueMap{{"error", Value(result.error().message())}}));
      continue;
    }
    // Here change_count covers the changed files only; collectLocked also adds the added and
    // deleted entries.
    paths.insert_or_assign(
        path, Value(ValueMap{
                  {"changes_detected", Value(result->ChangesDetected)},
                  {"changed_files", Value::strings(result->ChangedFiles)},
                  {"change_count", Value(static_cast<int64_t>(result->ChangedFiles.size()))},
                  {"last_modified", Value(formatUtcSeconds(result->LastModified))},
              }));
  }
  return Value(ValueMap{{"paths", Value(std::move(paths))}});
}

Result<Value> FileWatchModule::GetCurrentState() {
  std::lock_guard lock(mu_);
  // The patterns come from the scanner, not the section, so a list set by UpdateExcludePatterns
  // shows up here.
  return Value(ValueMap{
      {"enabled", Value(section_.Enabled)},
      {"paths", Value::strings(section_.Paths)},
      {"exclude_patterns", Value::strings(scanner_.excludePatterns())},
  });
}

Status FileWatchModule::ValidateDesiredState(const Value&) {
  // Any desired state is accepted, since reconciling changes nothing.
  std::lock_guard lock(mu_);
  return {};
}

Result<std::optional<ReconciliationResult>> FileWatchModule::ReconcileToDesiredState(const Value&) {
  std::lock_guard lock(mu_);
  return ReconciliationResult{GetName(), std::vector<ChangeRecord>{}, true, ""};
}

}  // namespace halvora::filewatch
