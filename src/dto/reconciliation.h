// The two JSON requests of a reconciliation pass: the current state sent to
// ask for the desired state, and the report of the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/value.h"
#include "interfaces/module.h"

namespace halvora {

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
