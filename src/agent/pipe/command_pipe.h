// The command pipe: a FIFO in the working directory through which a local
// administrator tells the running service what to do ("exit").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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

// The reader of the pipe: a thread that hands each read (up to 1024 bytes)
// as one command to the daemon command's subcommands, until stop() or the
// destructor, which end the wait for input and join the thread (a command
// being run is finished first).
//
// Thread-safe.
class CommandPipe {
 public:
  // REQUIRES: fd is the open pipe, which the reader closes; daemon outlives
  // the reader.
  CommandPipe(int fd, const cli::Command& daemon);
  ~CommandPipe();
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

  void stop();

 private:
  int wakeFd_;
  std::mutex stopMu_;  // serialises the join in stop()
  std::jthread thread_;
};

// Creates the FIFO (mode 0600, replacing whatever was at the path), opens it
// read-write without following links and checks that it is a FIFO, then
// starts its reader and returns it. Failures are written on standard output
// and give no reader (nullptr).
[[nodiscard]] std::unique_ptr<CommandPipe> runPipe(const cli::Command& daemon, const std::string& path = kPipeName);

}  // namespace halvora
