// halvora::expected and halvora::unexpected: std::expected where the
// standard library offers it, a small stand-in elsewhere (the fuzz build's
// clang cannot use libstdc++'s).
#pragma once

#include <version>

#if defined(__cpp_lib_expected) && !defined(HALVORA_FALLBACK_EXPECTED)
#include <expected>

namespace halvora {
using std::expected;
using std::unexpected;
}  // namespace halvora
#else
#include "core/expected_fallback.h"

namespace halvora {
using fallback::expected;
using fallback::unexpected;
}  // namespace halvora
#endif
