// A program (usually the agent) running in the background of a test, with
// its standard output and error collected as they come, so a test can wait
// for a line, send a signal and collect the exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvora::testing {

class BackgroundProcess {
 public:
  // Starts argv in cwd with the extra environment; uid >= 0 (as root) runs
  // it as that user.
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& cwd, int uid = -1);
  // Kills the process if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until standard error holds the text; false after the time limit.
  bool waitForStderr(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(30));
  void signal(int sig);
  // Waits for the exit; the status (or 128+signal), -1 after the time limit.
  int wait(std::chrono::seconds limit = std::chrono::seconds(30));
  std::string out();
  std::string err();

 private:
  void reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// The agent binary started like runAgent does (unprivileged when root).
std::vector<std::string> agentArgv(const std::vector<std::string>& args);

// The agent started in dir with args and the tests' environment; as root it
// runs as kUnprivilegedUid with HOME set to dir, which is handed to it.
std::unique_ptr<BackgroundProcess> startAgent(const std::string& dir, const std::vector<std::string>& args = {});

}  // namespace halvora::testing
