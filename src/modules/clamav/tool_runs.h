// How the clamav module's parts run the ClamAV and system tools: argument
// vectors with their capture, time limits and output bounds, and the texts
// of failed runs. Pure helpers; thread-safe.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process.h"

namespace halvora::clamav {

inline constexpr std::chrono::seconds kVersionTimeout{10};
inline constexpr std::chrono::seconds kServiceTimeout{5};
inline constexpr std::chrono::seconds kInstallTimeout{600};
inline constexpr std::chrono::seconds kUpdateTimeout{300};
// Status outputs are short; anything longer is not what the tools print.
inline constexpr size_t kMaxStatusOutputBytes = 1024 * 1024;
// The scanner's output is kept in memory; a scan printing more fails.
inline constexpr size_t kMaxScanOutputBytes = 16 * 1024 * 1024;

Command command(std::string program, std::vector<std::string> args,
                Command::Capture capture = Command::Capture::Stdout);
Command timed(Command c, std::chrono::seconds limit, size_t maxOutput = kMaxStatusOutputBytes);

// A failed run's error with the end of what it printed.
Error withOutput(const std::string& prefix, const ProcessResult& r);

// The exit status of a run that ended by exiting; nothing for a run that was
// killed, timed out, printed too much or never started.
std::optional<int> exitStatus(const ProcessResult& r);

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words);

}  // namespace halvora::clamav
