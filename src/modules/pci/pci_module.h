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

#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "modules/pci/device_lister.h"
#include "modules/pci/inventory_store.h"

namespace halvora::pci {

inline constexpr const char* kDefaultStateFile = "pci_state.json";

// What the pci module is built with besides the context.
struct PCIOptions {
  // Absent: the lshw lister over the context's programs and clock.
  std::unique_ptr<DeviceLister> lister;
  // Relative to the working directory, which the service unit sets.
  std::string stateFile = kDefaultStateFile;
};

// Device changes are counted in the context's metrics recorder, labelled
// with the context's host name.
class PCIModule : public ModuleInterface {
 public:
  // REQUIRES: lister is set.
  PCIModule(const ModuleContext& context, std::unique_ptr<DeviceLister> lister, std::string stateFile);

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

  ModuleContext context_;
  std::unique_ptr<DeviceLister> lister_;
  std::string stateFile_;
  std::mutex mu_;             // held from each operation's load to its save
  InventoryStore inventory_;  // guarded by mu_
};

// The module; without a lister of the options, with the lshw lister (which
// prints its creation line).
[[nodiscard]] Result<std::unique_ptr<PCIModule>> NewPCIModule(const ModuleContext& context, PCIOptions options = {});

}  // namespace halvora::pci
