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
#include "core/record.h"
#include "core/value.h"

namespace halvora {

// One change applied (or attempted) during a reconciliation.
struct ChangeRecord {
  std::string Action;    // in the module's words: "configure", "install", ...
  std::string Resource;  // a setting, a package, a path
  Value OldValue;        // left out when null; "" and 0 are written
  Value NewValue;
  bool Success = false;
  std::string ErrorMsg;
};
HALVORA_RECORD(ChangeRecord, field("Action", &ChangeRecord::Action, "action"),
               field("Resource", &ChangeRecord::Resource, "resource"),
               field("OldValue", &ChangeRecord::OldValue, "oldValue").omitEmpty(),
               field("NewValue", &ChangeRecord::NewValue, "newValue").omitEmpty(),
               field("Success", &ChangeRecord::Success, "success"),
               field("ErrorMsg", &ChangeRecord::ErrorMsg, "errorMsg").omitEmpty())

// One module's outcome of a reconciliation.
struct ReconciliationResult {
  std::string ModuleName;
  std::optional<std::vector<ChangeRecord>> ChangesApplied;  // absent: written as null
  bool Success = false;
  std::string ErrorMessage;
};
HALVORA_RECORD(ReconciliationResult, field("ModuleName", &ReconciliationResult::ModuleName, "moduleName"),
               field("ChangesApplied", &ReconciliationResult::ChangesApplied, "changesApplied"),
               field("Success", &ReconciliationResult::Success, "success"),
               field("ErrorMessage", &ReconciliationResult::ErrorMessage, "errorMessage").omitEmpty())

// The desired state as the server sends it.
struct DesiredState {
  int64_t Version = 0;
  std::optional<ValueMap> Config;  // module name -> that module's desired configuration
};
HALVORA_RECORD(DesiredState, field("Version", &DesiredState::Version, "version"),
               field("Config", &DesiredState::Config, "config"))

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
  virtual Result<Value> GetCurrentState() = 0;
  // The module's name: its key in the registry, the module data and the
  // desired state. A lowercase word.
  virtual std::string GetName() const = 0;
  // Applies the module's entry of the desired configuration. An error means it
  // was not carried out; a result with Success false that it was and failed;
  // nullopt that there is nothing to report.
  virtual Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) = 0;
  // Checks the module's entry of the desired configuration before it is applied.
  virtual Status ValidateDesiredState(const Value& desired) = 0;
};

}  // namespace halvora
