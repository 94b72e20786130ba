/*
 * Forks the server with port 0 and reads its standard output until the line that announces the
 * address, from which the URL and port are taken. After that, tests talk to the server over the
 * network and through its data directory: writeData puts files in, and stored parses the JSON
 * files found there. The destructor stops the child and waits for it.
 */
#include "support/devserver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/json.h"

namespace halvora::testing {

namespace fs = std::filesystem;

DevServer::DevServer(const std::string& binary, const std::vector<std::string>& flags) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The caller's flags go after the defaults.
  std::vector<std::string> argv = {binary, "--port", "0", "--data", data_.path() + "/data", "--quiet"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The duplicate on descriptor 1 lacks close-on-exec, so it survives execv while the original
    // pipe ends close.
    dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers and buffers inherited from the
    // test process.
    _exit(127);
  }
  // Without this, a server that dies early would never show up as end of file below.
  close(out[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waking at least every 200 ms lets the loop check the deadline while the server is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  const std::string prefix = "listening on ";
  auto nl = line.find('\n');
  if (!line.starts_with(prefix) || nl == std::string::npos) {
    // A throwing constructor gets no destructor call, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("devserver did not start: " + line);
  }
  url_ = line.substr(prefix.size(), nl - prefix.size());
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

DevServer::~DevServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

void DevServer::writeData(const std::string& rel, const std::string& content) const {
  data_.write("data/" + rel, content);
}

std::vector<Value> DevServer::stored(const std::string& dir) const {
  std::vector<std::string> files;
  const fs::path d = data_.path() + "/data/" + dir;
  if (fs::exists(d)) {
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().extension() == ".json") files.push_back(e.path().string());
    }
  }
  // Directory iteration has no set order. The sort compares text, so numbered names follow their
  // numbers when these have equal width.
  std::sort(files.begin(), files.end());
  std::vector<Value> out;
  for (const auto& f : files) {
    auto v = parseJson(readFileOrDie(f));
    if (!v) throw std::runtime_error("bad JSON in " + f);
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<Value> DevServer::requests() const { return stored("requests"); }

}  // namespace halvora::testing
