// Whether content is a program this machine can start: an ELF executable
// (or position-independent executable) of the agent's own word size, byte
// order and processor.
#pragma once

#include <string_view>

#include "core/error.h"

namespace halvora::app {

// Bytes of the content the check needs: the ELF file header.
inline constexpr size_t kElfHeaderBytes = 64;

// head: the first bytes of the content (at least kElfHeaderBytes, or all of
// it when shorter). Fails with "not an ELF executable for this machine: ..."
// and the reason.
[[nodiscard]] Status checkElfExecutable(std::string_view head);

}  // namespace halvora::app
