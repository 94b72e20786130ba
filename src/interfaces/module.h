// The module contract: what every module ("os", "apt", "pci", ...) offers the
// registry, the exchange, the reconciler and the command line.
//
// Module operations may be called from several threads at once (the update
// exchange, scheduled jobs, the reconciliation loop, the command pipe); each
// module protects its own state.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "dto/reconciliation.h"

namespace halvora {

// A module command. An absent argument map is passed as an empty one.
using CommandFunc = std::function<Result<Value>(const ValueMap& args)>;
using CommandTable = std::map<std::string, CommandFunc>;

class ModuleInterface {
 public:
  virtual ~ModuleInterface() = default;

  // Whether the module can work on this host. The registry leaves out modules
  // that cannot; the reconciler asks again on every pass.
  virtual bool CanRun() = 0;
  // The module's data for the server. Must be encodable as JSON and MessagePack.
  virtual ValueMap CollectModuleData() = 0;
  // The module's commands; nullopt when it offers none at all (which is not
  // the same as an empty table).
  virtual std::optional<CommandTable> GetCommands() = 0;
  // The current state, in the shape of the module's desired configuration.
  [[nodiscard]] virtual Result<Value> GetCurrentState() = 0;
  // The module's name: its key in the registry, the module data and the
  // desired state. A lowercase word.
  virtual std::string GetName() const = 0;
  // Applies the module's entry of the desired configuration. An error means it
  // was not carried out; a result with Success false that it was and failed;
  // nullopt that there is nothing to report.
  [[nodiscard]] virtual Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) = 0;
  // Checks the module's entry of the desired configuration before it is applied.
  [[nodiscard]] virtual Status ValidateDesiredState(const Value& desired) = 0;
};

}  // namespace halvora
