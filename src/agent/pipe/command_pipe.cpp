/*
 * Turns bytes written to a FIFO into subcommand calls on the daemon command. runPipe prepares the
 * FIFO and hands its descriptor to a CommandPipe, whose thread polls it next to an eventfd, cuts
 * each read into words and executes them. stop() writes to the eventfd, which gets the thread out
 * of a poll that has no timeout.
 */
#include "agent/pipe/command_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

namespace halvora {

// A quote does not end a word: a"b c"d gives the single word ab cd. An unclosed quote runs to the
// end of the text.
std::vector<std::string> splitPipeWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  forEachRune(text, [&](char32_t r, bool valid, std::string_view bytes) {
    if (r == '"' && valid) {
      quoted = !quoted;
      return;
    }
    if (r == ' ' && !quoted) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      word.clear();
      return;
    }
    if (valid) word.append(bytes);
    else appendUtf8(word, 0xFFFD);
  });
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string_view trimLineEnds(std::string_view text) {
  auto isEnd = [](char c) { return c == '\n' || c == '\r'; };
  while (!text.empty() && isEnd(text.front())) text.remove_prefix(1);
  while (!text.empty() && isEnd(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

void readLoop(int fd, int wakeFd, const cli::Command* daemon) {
  char buf[1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      consoleLine("poll " + std::string(kPipeName) + ": " + errnoText(errno));
      return;
    }
    // Looked at before the pipe, so a stop wins over input that is already waiting.
    if (fds[1].revents != 0) return;  // stopped
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      consoleLine("read " + std::string(kPipeName) + ": " + errnoText(errno));
      // The pipe is ours and open for writing too, so reads only fail for
      // good; don't spin on it.
      return;
    }
    if (n == 0) continue;
    std::string_view text = trimLineEnds(std::string_view(buf, static_cast<size_t>(n)));
    // Whatever a local user writes reaches the log only escaped; a word with
    // control characters names no command either way.
    consolef("Received command from pipe: '{}'\n", escapeControls(text));
    std::vector<std::string> words = splitPipeWords(text);
    for (auto& w : words) w = escapeControls(w);
    cli::execute(*daemon, words, [](const std::string& e) { logLine(e); }, /*subcommandsOnly=*/true);
  }
}

}  // namespace

CommandPipe::CommandPipe(int fd, const cli::Command& daemon)
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([fd, wakeFd = wakeFd_, &daemon] {
        // Without the eventfd nothing could wake the loop, so the thread only closes the pipe and
        // ends.
        if (wakeFd >= 0) readLoop(fd, wakeFd, &daemon);
        ::close(fd);
      }) {
  if (wakeFd_ < 0) consoleLine("eventfd: " + errnoText(errno));
}

CommandPipe::~CommandPipe() {
  stop();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void CommandPipe::stop() {
  if (wakeFd_ >= 0) {
    // The loop never reads the eventfd, so it stays readable and a stop sent before the next poll
    // is not lost.
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  std::lock_guard lock(stopMu_);
  // A command executed by the reader may itself end up here, and a thread cannot join itself; the
  // loop then ends at its next poll.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::unique_ptr<CommandPipe> runPipe(const cli::Command& daemon, const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    consoleLine(pathError("remove", path, errno).message());
  }
  // Owner-only: a pipe anyone could write to would let any local user stop
  // the service.
  if (::mkfifo(path.c_str(), 0600) != 0) consoleLine(pathError("mkfifo", path, errno).message());
  // Read-write keeps a writer open on the FIFO, so the open does not wait for a peer and reads do
  // not hit end of file when a client closes.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    consoleLine(pathError("open", path, errno).message());
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    consoleLine("open " + path + ": not a named pipe");
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<CommandPipe>(fd, daemon);
}

}  // namespace halvora
