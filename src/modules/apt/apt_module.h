// The "apt" module: installed packages and APT source lines as module data,
// package upgrades as commands, and desired package versions reconciled with
// apt-get. Successful installs and updates are noted in the update journal.
//
// Holds no host state; every operation reads the host afresh. Thread-safe:
// operations may run at the same time (the package tools serialise on their
// own lock); journal updates are serialised inside the module.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apt/package_tools.h"
#include "core/error.h"
#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "modules/apt/apt_records.h"

namespace halvora::apt {

// Where the module looks. The update journal is "update_journal.json" in the
// context's state directory; journal entries are stamped with its clock.
struct AptOptions {
  std::string aptRoot = "/etc/apt";
};

inline constexpr const char* kUpdateJournalFile = "update_journal.json";

class AptModule : public ModuleInterface {
 public:
  AptModule(const ModuleContext& context, AptOptions options);

  bool CanRun() override;
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "apt"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

 private:
  // Installed package name -> version; a name listed twice keeps the later one.
  [[nodiscard]] Result<std::map<std::string, std::string>> getInstalledPackages() const;
  bool isVersionSatisfied(const std::string& name, const std::string& current, const std::string& desired) const;
  void recordPackageUpdate(const std::string& name, const std::string& version);

  ModuleContext context_;
  AptOptions options_;
  const std::string journalPath_;
  mutable PackageTools tools_;
  std::mutex journalMu_;  // serialises load-change-save of the journal
};

[[nodiscard]] Result<std::unique_ptr<AptModule>> NewAptModule(const ModuleContext& context, AptOptions options = {});

// The desired packages of a configuration map: the string-valued entries of
// its "packages" map (other values are dropped).
std::map<std::string, std::string> desiredPackages(const ValueMap& config);

}  // namespace halvora::apt
