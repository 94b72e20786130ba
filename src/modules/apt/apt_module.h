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
#include "core/clock.h"
#include "core/error.h"
#include "core/program_runner.h"
#include "interfaces/module.h"
#include "modules/apt/apt_records.h"

namespace halvora {

// Where the module looks and what it runs with.
struct AptOptions {
  std::string aptRoot = "/etc/apt";
  std::string journalPath = "/var/lib/halvora_agent/update_journal.json";
  ProgramRunner* programs = &systemPrograms();  // must outlive the module
  Clock* clock = &systemClock();                // stamps journal entries
};

class AptModule : public ModuleInterface {
 public:
  explicit AptModule(AptOptions options = {});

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

  AptOptions options_;
  mutable apt::PackageTools tools_;
  std::mutex journalMu_;  // serialises load-change-save of the journal
};

std::unique_ptr<AptModule> NewAptModule(AptOptions options = {});

// The desired packages of a configuration map: the string-valued entries of
// its "packages" map (other values are dropped).
std::map<std::string, std::string> desiredPackages(const ValueMap& config);

}  // namespace halvora
