// Bringing the installed packages to the desired versions.
#include "core/log.h"
#include "modules/apt/apt_module.h"
#include "modules/apt/update_journal.h"

namespace halvora::apt {
namespace {

// Records one finished action. The tool has already run when this body starts, since callers pass
// its Status, in places by making the call right in the argument. An empty Value stands for the
// side on which the package is absent.
ChangeRecord change(std::string action, const std::string& name, Value oldValue, Value newValue,
                    const Status& outcome) {
  ChangeRecord rec;
  rec.Action = std::move(action);
  rec.Resource = name;
  rec.OldValue = std::move(oldValue);
  rec.NewValue = std::move(newValue);
  rec.Success = outcome.has_value();
  if (!outcome) rec.ErrorMsg = outcome.error().message();
  return rec;
}

}  // namespace

// An exact version is settled by plain text comparison, without asking APT. For "latest" or "" the
// candidate decides: current 1.2 against candidate 1.3 gives false. A failed lookup also gives
// false, so the caller goes on to install.
bool AptModule::isVersionSatisfied(const std::string& name, const std::string& current,
                                   const std::string& desired) const {
  if (desired != "latest" && !desired.empty()) return current == desired;
  auto candidate = tools_.CandidateVersion(name);
  if (!candidate) {
    logf("Warning: could not get APT available version for {} (assuming update needed): {}", name,
         candidate.error().message());
    return false;
  }
  if (*candidate == current) {
    logf("Package {} already at latest available version: {}", name, current);
    return true;
  }
  logf("Update available for {}: current={}, available={}", name, current, *candidate);
  return false;
}

void AptModule::recordPackageUpdate(const std::string& name, const std::string& version) {
  // Held across load, change and save; two runs interleaving here could each save a journal
  // without the other's entry.
  std::lock_guard lock(journalMu_);
  auto journal = loadUpdateJournal(journalPath_);
  if (!journal) {
    logf("Warning: failed to load update journal: {}", journal.error().message());
    // Giving up here keeps a journal that could not be read from being replaced by one holding
    // just this entry.
    return;
  }
  journal->Packages[name] = PackageUpdateEntry{version, context_.clock->localTime()};
  if (auto s = saveUpdateJournal(journalPath_, *journal); !s) {
    logf("Warning: failed to save update journal: {}", s.error().message());
  }
}

Result<std::optional<ReconciliationResult>> AptModule::ReconcileToDesiredState(const Value& desired) {
  if (!desired.isMap()) return fail("invalid apt configuration type");
  std::map<std::string, std::string> wanted = desiredPackages(desired.asMap());
  const Value* allow = desired.find("allow-unlisted");
  // Only an explicit boolean false forbids unlisted packages; a missing key or a value of another
  // type, such as the text "false", keeps them.
  bool allowUnlisted = allow == nullptr || !allow->isBool() || allow->asBool();

  ReconciliationResult result;
  result.ModuleName = "apt";
  result.Success = true;
  auto installed = getInstalledPackages();
  if (!installed) {
    result.Success = false;
    result.ErrorMessage = "Failed to get current packages: " + installed.error().message();
    return result;
  }
  std::vector<ChangeRecord> changes;

  // Works from the list read before the first change. A failed call is kept in its change record
  // and the loop goes on to the next package, with result.Success left true.
  for (const auto& [name, version] : wanted) {
    auto current = installed->find(name);
    if (version == "-") {
      if (current == installed->end()) continue;
      logf("Removing package: {}", name);
      changes.push_back(change("remove", name, Value(current->second), Value(), tools_.Remove(name)));
    } else if (current != installed->end()) {
      if (isVersionSatisfied(name, current->second, version)) continue;
      logf("Updating package: {} from {} to {}", name, current->second, version);
      Status s = tools_.Install(name, version);
      changes.push_back(change("update", name, Value(current->second), Value(version), s));
      if (s) recordPackageUpdate(name, version);
    } else {
      logf("Installing package: {}={}", name, version);
      Status s = tools_.Install(name, version);
      changes.push_back(change("install", name, Value(), Value(version), s));
      if (s) recordPackageUpdate(name, version);
    }
  }

  if (!allowUnlisted) {
    for (const auto& [name, version] : *installed) {
      // A name wanted as "-" is in this map too, so a removal tried in the first loop is not tried
      // again.
      if (wanted.contains(name)) continue;
      logf("Removing unlisted package: {}", name);
      changes.push_back(change("remove", name, Value(version), Value(), tools_.Remove(name)));
    }
  }

  // Without changes the cache refresh is skipped and ChangesApplied is left untouched. A failed
  // refresh is logged and does not alter the result.
  if (!changes.empty()) {
    logf("Updating APT package cache...");
    if (auto s = tools_.UpdateCache(); !s) logf("Warning: failed to update APT cache: {}", s.error().message());
    result.ChangesApplied = std::move(changes);
  }
  return result;
}

}  // namespace halvora::apt
