// Dropping privileges in service mode. The agent keeps the root user but no
// capability: no-new-privileges, locked secure bits that stop root from
// regaining capabilities through exec, and empty effective, permitted and
// inheritable sets, checked afterwards.
//
// Linux keeps all of this per thread, so it must be done in every thread of
// the process; threads created afterwards inherit the dropped state.
#pragma once

#include "core/error.h"

namespace halvora {

// Drops privileges of the calling thread. Fails with "cannot drop caps: %v"
// when the capabilities cannot be cleared or some remain; failures of the
// first two settings are ignored.
[[nodiscard]] Status dropThreadPrivileges();

}  // namespace halvora
