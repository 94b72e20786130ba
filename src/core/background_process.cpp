#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/singleton.h"

extern char** environ;

namespace halvora {

struct ChildWatchers::Watch {
  std::jthread thread;
};

ChildWatchers::ChildWatchers() : stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildWatchers::~ChildWatchers() {
  stopAll();
  if (stopFd_ >= 0) ::close(stopFd_);
}

Status ChildWatchers::watch(pid_t pid, std::function<void(const Error&)> onFailure) {
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) return fail(Error("pidfd_open: " + errnoText(errno)));
  std::lock_guard lock(mu_);
  if (stopped_ || stopFd_ < 0) {
    ::close(pidFd);
    return {};
  }
  auto watch = std::make_unique<Watch>();
  const int stopFd = stopFd_;
  watch->thread = std::jthread([pid, pidFd, stopFd, onFailure = std::move(onFailure)] {
    pollfd fds[2] = {{pidFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      // Stopped (or poll failed): the child runs on without us.
      if (rc < 0 || fds[1].revents != 0 || fds[0].revents == 0) break;
      int status = 0;
      pid_t got = 0;
      while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (got == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) onFailure(Error(waitStatusText(status)));
      break;
    }
    ::close(pidFd);
  });
  watches_.push_back(std::move(watch));
  return {};
}

void ChildWatchers::stopAll() {
  std::vector<std::unique_ptr<Watch>> watches;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && stopFd_ >= 0) {
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
    }
    stopped_ = true;
    watches.swap(watches_);
  }
  // The threads join as `watches` goes.
}

namespace {
ProcessInstance<ChildWatchers> watchersInstance;
}  // namespace

ChildWatchers& backgroundWatchers() {
  // Without a bound owner (a command or test that builds no agent), the
  // watchers stop and are joined when the process ends normally.
  return watchersInstance.get([] {
    static ChildWatchers unbound;
    return &unbound;
  });
}

void bindBackgroundWatchers(ChildWatchers* owned) { watchersInstance.bind(owned); }

Status startInBackground(const Command& command, std::function<void(const Error&)> onFailure) {
  auto path = lookPath(command.program);
  if (!path) return fail(path.error());

  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks and handles signals on its own threads; the child
  // starts with none of that.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error("fork/exec " + *path + ": " + errnoText(rc)));

  // A child that cannot be watched has started all the same; it is only
  // not reaped.
  if (auto watched = backgroundWatchers().watch(pid, std::move(onFailure)); !watched) {
    logf("Not watching {} (pid {}): {}", *path, pid, watched.error().message());
  }
  return {};
}

}  // namespace halvora
