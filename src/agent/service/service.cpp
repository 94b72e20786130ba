/*
 * Runs the service function on a second thread while the main thread polls a signalfd and an
 * eventfd. The two meet in Wrapper: the service thread sets a flag under the mutex and writes to
 * the eventfd, and the main thread then looks at the flags in serveRequests. Signals travel the
 * other way, as a fired StopNotification. The PID file is held from before the thread starts until
 * after it is joined.
 */
#include "agent/service/service.h"

#include <bsd/unistd.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/service/pid_file.h"
#include "agent/service/privileges.h"
#include "core/fs.h"
#include "core/log.h"

namespace halvora {
namespace {

// Shared between the service thread and the main thread, which watches the
// signals and carries out requests that must run on it (dropping its own
// privileges).
class Wrapper : public ServiceControl {
 public:
  Wrapper(bool systemd, int wakeFd) : systemd_(systemd), wakeFd_(wakeFd) {}

  // Call it from the service thread: the wait ends only when the main thread stores a result, so
  // calling it there would block for good. If the caller's own drop fails, the main thread is not
  // asked. A later call gets the stored result.
  Status DropPrivileges() override {
    if (auto own = dropThreadPrivileges(); !own) return own;
    std::unique_lock lock(mu_);
    dropRequested_ = true;
    wake();
    cv_.wait(lock, [this] { return dropResult_.has_value(); });
    return *dropResult_;
  }

  void Started() override {
    if (systemd_) sd_notify(0, "READY=1");
  }

  void SetStatus(const std::string& status) override {
    if (systemd_) sd_notify(0, ("STATUS=" + status).c_str());
    // The leading dash keeps setproctitle from putting the program name in front, and "%s" keeps
    // percent signs in the status literal.
    setproctitle("-%s", status.c_str());
  }

  StopNotification& Stop() override { return stop_; }

  void finished(Status result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    done_ = true;
    wake();
  }

  // Main thread: handles pending requests; true when the service has ended.
  bool serveRequests() {
    std::unique_lock lock(mu_);
    // The flags carry the request, not the eventfd count, so two wake-ups merged into one read
    // lose nothing. The stored result makes the drop happen once.
    if (dropRequested_ && !dropResult_) {
      dropResult_ = dropThreadPrivileges();
      cv_.notify_all();
    }
    return done_;
  }

  Status result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }

  bool systemd_;
  int wakeFd_;
  StopNotification stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dropRequested_ = false;
  std::optional<Status> dropResult_;
  bool done_ = false;
  Status result_;
};

int failService(const Error& e) {
  stderrWrite("Error in service: " + e.message() + "\n");
  return 1;
}

// Standard error is left open, so failService can still report after this.
void detach() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  // Fails for a process group leader; the agent then keeps its session.
  ::setsid();
  ::umask(0);
  [[maybe_unused]] int rc = ::chdir("/");
}

}  // namespace

int runService(const ServiceSettings& settings, const ServiceFunction& run) {
  ::umask(0);
  if (::chdir("/") != 0) return failService(pathError("chdir", "/", errno));
  // Sending a bare line break tests for systemd: the result is positive only if a notification
  // socket is set and took the message.
  bool systemd = sd_notify(0, "\n") > 0;
  detach();

  // The working directory is already "/", so a relative path is resolved from there.
  auto pid = PidFile::Acquire(settings.pidFile);
  if (!pid) return failService(pid.error());

  // Every thread created from here on inherits the blocked signals, so only
  // the signalfd below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || wakeFd < 0) return failService(Error("signalfd: " + errnoText(errno)));

  Wrapper wrapper(systemd, wakeFd);
  std::thread service([&] { wrapper.finished(run(wrapper)); });

  bool stopFired = false;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // An interrupted poll leaves both revents at 0, so the pass does no reads and the loop polls
    // again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // Later signals are still read, or the descriptor would stay readable and the loop would
      // spin, but the stop fires once.
      if (::read(sigFd, &info, sizeof info) == sizeof info && !stopFired) {
        stopFired = true;
        wrapper.Stop().fire();
      }
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wakeFd, &n, sizeof n);
    }
    if (wrapper.serveRequests()) break;
  }
  // Joined before the release, so the PID file stays locked until the service function has
  // returned.
  service.join();
  pid->Release();
  Status result = wrapper.result();
  if (!result) return failService(result.error());
  return 0;
}

}  // namespace halvora
