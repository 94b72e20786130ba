// The command pipe: a FIFO in the working directory through which a local
// administrator tells the running service what to do ("exit").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/cli/command.h"

namespace halvora {

inline constexpr const char* kPipeName = "./agent_pipe";

// Splits one command text into words: a double quote toggles quoting and is
// dropped; a blank outside quotes ends a word; everything else (blanks inside
// quotes, tabs, line breaks) belongs to the word. Invalid UTF-8 bytes become
// U+FFFD. Empty words never arise.
std::vector<std::string> splitPipeWords(std::string_view text);

// Removes every line feed and carriage return at the start and the end.
std::string_view trimLineEnds(std::string_view text);

// Creates the FIFO (mode 0600, replacing whatever was at the path), opens it
// read-write without following links and checks that it is a FIFO, then
// starts a detached reader thread that hands each read (up to 1024 bytes) as
// one command to `daemon`'s subcommands. Failures are written on standard
// output and the reader is not started. Returns at once.
// REQUIRES: `daemon` outlives the process's use of the pipe.
void runPipe(const cli::Command& daemon, const std::string& path = kPipeName);

}  // namespace halvora
