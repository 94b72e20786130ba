// The kernel's host name, behind a function type so tests can make it fail.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace halvora {

using HostnameFn = std::function<Result<std::string>()>;

// The host name as the kernel reports it.
[[nodiscard]] Result<std::string> systemHostname();

}  // namespace halvora
