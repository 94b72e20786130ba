// PCIModule: the "pci" module. Keeps the host's PCI inventory in its state
// file, reports it with every collection, and offers the commands "scan",
// "baseline", "blacklist", "whitelist", "status" and "list". It takes no
// desired state.
//
// Thread-safe: every operation holds the module's lock from loading the
// state file to saving it, so operations from the exchange, the reconciler
// and commands never interleave on the store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/host.h"
#include "core/program_runner.h"
#include "interfaces/module.h"
#include "modules/pci/scanner.h"
#include "modules/pci/state_manager.h"

namespace halvora::pci {

inline constexpr const char* kDefaultStateFile = "pci_state.json";

// Counts one detected device change (the metrics service in production).
using PCIChangeRecorder = std::function<void(
    const std::string& hostID, const std::string& hostname, const std::string& eventType,
    const std::string& vendorID, const std::string& deviceID, const std::string& deviceClass)>;

class PCIModule : public ModuleInterface {
 public:
  // REQUIRES: scanner, hostname and recordChange are set; clock outlives
  // the module.
  PCIModule(std::unique_ptr<Scanner> scanner, std::string stateFile, HostnameFn hostname,
            PCIChangeRecorder recordChange, Clock& clock);

  bool CanRun() override;
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "pci"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  const std::string& stateFile() const { return stateFile_; }

 private:
  [[nodiscard]] Result<Value> scanCommand();
  [[nodiscard]] Result<Value> baselineCommand();
  [[nodiscard]] Result<Value> blacklistCommand(const ValueMap& args);
  [[nodiscard]] Result<Value> whitelistCommand(const ValueMap& args);
  [[nodiscard]] Result<Value> statusCommand();
  [[nodiscard]] Result<Value> listCommand(const ValueMap& args);
  void recordPCIChangeMetrics(const std::vector<PCIChange>& changes);

  std::unique_ptr<Scanner> scanner_;
  std::string stateFile_;
  HostnameFn hostname_;
  PCIChangeRecorder recordChange_;
  Clock& clock_;
  std::mutex mu_;                // held from each operation's load to its save
  StateManager stateManager_;    // guarded by mu_
};

// What NewPCIModule may be given instead of its defaults.
struct PCIModuleOptions {
  std::unique_ptr<Scanner> scanner;              // default: NewPCIScanner(programs, clock)
  std::string stateFile = kDefaultStateFile;     // relative to the working directory
  HostnameFn hostname;                           // default: systemHostname
  PCIChangeRecorder recordChange;                // default: the process-wide metrics service
  ProgramRunner* programs = &systemPrograms();   // must outlive the module
  Clock* clock = &systemClock();                 // must outlive the module
};

// The module with the lshw scanner (which prints its creation line), the
// state file "pci_state.json" and the process-wide metrics service.
std::unique_ptr<PCIModule> NewPCIModule();
std::unique_ptr<PCIModule> NewPCIModule(PCIModuleOptions options);

}  // namespace halvora::pci
