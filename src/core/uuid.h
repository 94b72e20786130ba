// Random (version 4) UUIDs in their 36-character lowercase text form.
#pragma once

#include <string>

#include "core/error.h"

namespace halvora {

// Fails when the system's random source cannot be read.
[[nodiscard]] Result<std::string> newUuidV4();

}  // namespace halvora
