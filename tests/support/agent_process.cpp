/*
 * Starts a child through spawnTestProgram with a pipe on each output stream, and runs one thread
 * per pipe that appends what arrives to a string under mu_. Tests poll those strings and the exit
 * status every 20 ms. The exit status is collected once and cached, and the destructor ends the
 * child before it joins the readers.
 */
#include "support/agent_process.h"

#include "support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace halvora::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     const std::string& cwd, int uid) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawnTestProgram(argv, env, cwd, uid, outPipe[1], errPipe[1], /*ownGroup=*/true);
  // The parent must drop its write ends: a reader sees end of file only when no process holds one,
  // and the destructor joins both readers.
  close(outPipe[1]);
  close(errPipe[1]);
  outReader_ = std::thread(&BackgroundProcess::reader, this, outPipe[0], &out_);
  errReader_ = std::thread(&BackgroundProcess::reader, this, errPipe[0], &err_);
}

BackgroundProcess::~BackgroundProcess() {
  // The kill comes before the joins, since a living child would keep its pipes open and the
  // readers blocked.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void BackgroundProcess::reader(int fd, std::string* sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // Taken only after read returns, so a quiet child never holds up out(), err() or
    // waitForStderr.
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
  }
  close(fd);
}

bool BackgroundProcess::waitForStderr(const std::string& text, std::chrono::seconds limit) {
  return waitUntil([&] {
    std::lock_guard lock(mu_);
    return err_.find(text) != std::string::npos;
  }, limit, std::chrono::milliseconds(20));
}

void BackgroundProcess::signal(int sig) { kill(pid_, sig); }

int BackgroundProcess::wait(std::chrono::seconds limit) {
  // A child can be reaped only once, so later calls return the stored status.
  if (reaped_) return status_;
  const bool ended = waitUntil([&] {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    // An exit code is kept as it is; death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }, limit, std::chrono::milliseconds(20));
  return ended ? status_ : -1;
}

std::string BackgroundProcess::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string BackgroundProcess::err() {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> agentArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HALVORA_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::unique_ptr<BackgroundProcess> startAgent(const std::string& dir, const std::vector<std::string>& args) {
  shareWithAgent(dir);
  std::vector<std::string> env = agentTestEnv();
  // Stays -1 unless the tests run as root, which leaves the agent under the current user.
  int uid = -1;
  if (geteuid() == 0) {
    env.push_back("HOME=" + dir);
    uid = kUnprivilegedUid;
  }
  return std::make_unique<BackgroundProcess>(agentArgv(args), env, dir, uid);
}

}  // namespace halvora::testing
