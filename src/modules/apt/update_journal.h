// The update journal: per package, the version last installed or updated by
// reconciliation and when. Nothing in the agent reads it back but itself.
//
// Not synchronised: callers serialise load-change-save sequences.
#pragma once

#include <string>

#include "core/error.h"
#include "modules/apt/apt_records.h"

namespace halvora::apt {

// A missing file gives an empty journal; so does one that is not a valid
// journal, after the warning "Warning: corrupted update journal, starting
// fresh: <reason>" in the log. Errors: "failed to create journal directory:
// ...", "failed to read journal: ...".
[[nodiscard]] Result<UpdateJournal> loadUpdateJournal(const std::string& path);

// Writes the journal as JSON indented by two blanks, replacing the file in
// one step so that a crash never leaves it half-written (mode 0644, directory
// 0755). Errors: "failed to create journal directory: ...", "failed to marshal
// journal: ...", "failed to write journal: ...".
[[nodiscard]] Status saveUpdateJournal(const std::string& path, const UpdateJournal& journal);

}  // namespace halvora::apt
