// Records of a reconciliation pass: the desired state the server sends, each
// module's outcome with the changes it made, and the two JSON requests (the
// current state sent to ask for the desired state, and the report of the
// results).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

struct DesiredStateRequest {
  std::string AgentID;
  std::string AuthKey;
  ValueMap CurrentState;  // module name -> its current state
  int64_t Timestamp = 0;  // whole seconds since the Unix epoch
};
HALVORA_RECORD(DesiredStateRequest, field("AgentID", &DesiredStateRequest::AgentID, "agent_id"),
               field("AuthKey", &DesiredStateRequest::AuthKey, "auth_key"),
               field("CurrentState", &DesiredStateRequest::CurrentState, "current_state"),
               field("Timestamp", &DesiredStateRequest::Timestamp, "timestamp").fixed64())

struct ReconciliationReport {
  std::string AgentID;
  std::string AuthKey;
  int64_t Version = 0;  // of the desired state being answered
  std::vector<ReconciliationResult> Results;
  int64_t Timestamp = 0;  // whole seconds since the Unix epoch
};
HALVORA_RECORD(ReconciliationReport, field("AgentID", &ReconciliationReport::AgentID, "agent_id"),
               field("AuthKey", &ReconciliationReport::AuthKey, "auth_key"),
               field("Version", &ReconciliationReport::Version, "version"),
               field("Results", &ReconciliationReport::Results, "results"),
               field("Timestamp", &ReconciliationReport::Timestamp, "timestamp").fixed64())

}  // namespace halvora
