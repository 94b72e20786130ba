// Update request, its answer and the tasks it carries.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/record.h"

namespace halvora {

struct UpdateDto {
  std::string Id;
  std::string AuthKey;
  ValueMap Data;
};
HALVORA_RECORD(UpdateDto, field("Id", &UpdateDto::Id, "id"), field("AuthKey", &UpdateDto::AuthKey, "authKey"),
               field("Data", &UpdateDto::Data, "data"))

// One module command the server asks for.
struct Task {
  std::string Id;
  std::string Module;
  std::string Command;
  std::optional<ValueMap> Data;
};
HALVORA_RECORD(Task, field("Id", &Task::Id, "id"), field("Module", &Task::Module, "module"),
               field("Command", &Task::Command, "command"), field("Data", &Task::Data, "data"))

struct UpdateResponseDto {
  std::map<std::string, Task> Tasks;  // task key chosen by the server -> task
  std::optional<ValueMap> State;      // absent when the answer has none
};
HALVORA_RECORD(UpdateResponseDto, field("Tasks", &UpdateResponseDto::Tasks, "tasks"),
               field("State", &UpdateResponseDto::State, "state"))

}  // namespace halvora
