// Registration request and answer.
#pragma once

#include <string>

#include "core/record.h"

namespace halvora {

struct RegistrationDto {
  ValueMap Data;
  std::string GroupKey;
  std::string Id;
};
// These keys are camel case, as in the update records, whereas the metrics and desired-state
// requests spell theirs "auth_key".
HALVORA_RECORD(RegistrationDto, field("Data", &RegistrationDto::Data, "data"),
               field("GroupKey", &RegistrationDto::GroupKey, "groupKey"),
               field("Id", &RegistrationDto::Id, "id"))

struct RegistrationResponseDto {
  // Update, metrics and reconciliation requests each have an AuthKey field of their own.
  std::string AuthKey;
  std::string CA;
};
HALVORA_RECORD(RegistrationResponseDto, field("AuthKey", &RegistrationResponseDto::AuthKey, "authKey"),
               field("CA", &RegistrationResponseDto::CA, "ca"))

}  // namespace halvora
