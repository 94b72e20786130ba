// ProgramRunner: how modules and helpers start outside programs. Production
// wires systemPrograms(), which runs them for real (core/process.h); unit
// tests answer the runs in memory.
//
// Thread safety: implementations must allow runs from any thread at any time.
#pragma once

#include <string>

#include "core/error.h"
#include "core/process.h"

namespace halvora {

class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  // Runs one program to its end (see runProcess).
  virtual ProcessResult run(const Command& command) = 0;
  // Finds a program through the search path (see lookPath).
  [[nodiscard]] virtual Result<std::string> lookPath(const std::string& name) = 0;
};

// The runner that starts real processes, for the life of the process.
ProgramRunner& systemPrograms();

}  // namespace halvora
