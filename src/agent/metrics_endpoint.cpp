#include "agent/metrics_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "metrics/exposition.h"
#include "metrics/health_metrics.h"
#include "metrics/metrics_registry.h"

namespace halvora {
namespace {

constexpr int kDefaultPort = 9100;
// The server's own connection limit sits above ours by this much: a
// connection beyond our limit is accepted and cut at once, and the server's
// limit, which stops accepting, is only reached when such cuts pile up.
constexpr unsigned kRefusalHeadroom = 16;

std::string addressText(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A listening TCP socket in the form "listen tcp <addr>: <op>: <reason>" on failure.
Result<int> listenSocket(const std::string& host, int port) {
  const std::string prefix = "listen tcp " + addressText(host, port) + ": ";
  if (port < 0 || port > 65535) return fail(prefix + "invalid port");

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  if (host.empty()) {
    family = AF_INET6;  // dual-stack; falls back to IPv4 below when IPv6 is off
  } else if (inet_pton(AF_INET, host.c_str(), &reinterpret_cast<sockaddr_in&>(ss).sin_addr) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr) == 1) {
    family = AF_INET6;
  } else {
    return fail(prefix + "no numeric IP address");
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty() && errno == EAFNOSUPPORT) {
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail(prefix + "socket: " + errnoText(errno));

  auto failWith = [&](const char* op) {
    int e = errno;
    ::close(fd);
    return fail(prefix + op + ": " + errnoText(e));
  };
  // SO_REUSEADDR only lets us rebind past TIME_WAIT; unlike SO_REUSEPORT it
  // never lets a second live listener share the port unnoticed.
  int yes = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return failWith("setsockopt");
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) {
      a.sin6_addr = in6addr_any;
      int no = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) return failWith("setsockopt");
    }
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) a.sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return failWith("bind");
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen");
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

MHD_Result queueAnswer(MHD_Connection* c, unsigned status, std::string_view body,
                       std::initializer_list<std::pair<const char*, std::string>> headers) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  for (const auto& [name, value] : headers) {
    if (!value.empty()) MHD_add_response_header(r, name, value.c_str());
  }
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

// Rings, by writing to an eventfd, when the earliest request deadline has
// come on the clock. The event loop waits on the server's sockets and so
// cannot sleep on the clock itself; this thread sleeps for it. After ringing
// it waits for the loop's next pass to report what is left before it sleeps
// again, so once it sleeps until a deadline still ahead, everything that was
// due has been cut.
//
// Thread-safe: report() comes from the loop, the sleeping runs on the
// alarm's own thread.
class DeadlineAlarm {
 public:
  DeadlineAlarm(Clock& clock, int ringFd)
      : clock_(clock), ringFd_(ringFd), thread_([this](std::stop_token stop) { run(stop); }) {}
  // thread_, declared last, is stopped and joined before the rest goes.
  ~DeadlineAlarm() = default;
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

  // The earliest deadline still pending after a pass of the loop that cut
  // every connection due; Instant::max() for none.
  void report(Clock::Instant earliest) {
    std::lock_guard lock(mu_);
    if (earliest < armed_) sleep_.request_stop();  // sleeping past it
    armed_ = earliest;
    if (rang_) {
      rang_ = false;
      changed_.notify_all();
    }
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (rang_) {
        changed_.wait(lock, stop, [this] { return !rang_; });
        continue;
      }
      const Clock::Instant target = armed_;
      std::stop_source interrupt;
      sleep_ = interrupt;
      lock.unlock();
      bool due;
      {
        std::stop_callback ending(stop, [&interrupt] { interrupt.request_stop(); });
        due = clock_.sleepUntil(target, interrupt.get_token());
      }
      lock.lock();
      if (!due || stop.stop_requested()) continue;
      rang_ = true;
      uint64_t one = 1;
      (void)!::write(ringFd_, &one, sizeof one);
    }
  }

  Clock& clock_;
  const int ringFd_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  Clock::Instant armed_ = Clock::Instant::max();  // guarded by mu_
  bool rang_ = false;                             // guarded by mu_; until the next report()
  std::stop_source sleep_;                        // guarded by mu_; interrupts the current sleep
  std::jthread thread_;
};

void drain(int eventFd) {
  uint64_t count;
  while (::read(eventFd, &count, sizeof count) > 0) {
  }
}

}  // namespace

// The HTTP server on a socket we bound ourselves, so that bind errors come
// back with their reason. Everything runs on the thread in Serve(): the
// server's event loop, the answers and the deadline cuts, so the table of
// connections needs no lock and a descriptor is never cut after it closed.
// The deadline alarm's thread only sleeps on the clock and rings.
class MetricsServer::Http {
 public:
  Http(int listenFd, const MetricsServerLimits& limits, MetricsRegistry* registry, Clock& clock)
      : listenFd_(listenFd),
        limits_(limits),
        clock_(clock),
        // The health figures are the bound instance's: the agent's own
        // while an agent runs, and it stops its servers before it goes.
        handler_(std::make_unique<ScrapeHandler>(registry != nullptr ? *registry : GetDefaultMetricsRegistry(),
                                                 &GetHealthMetrics().registry())) {}
  ~Http() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (alarmFd_ >= 0) ::close(alarmFd_);
  }

  Status start() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail("eventfd: " + errnoText(errno));
    alarmFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (alarmFd_ < 0) return fail("eventfd: " + errnoText(errno));
    // No MHD_USE_ERROR_LOG: a hostile client must not be able to fill the
    // agent's log with one line per refused connection.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL, 0, nullptr, nullptr, &Http::answer, this,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenFd_),
        MHD_OPTION_CONNECTION_LIMIT, limits_.maxConnections + kRefusalHeadroom,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.maxConnectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, limits_.idleTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.requestMemoryBytes,
        MHD_OPTION_NOTIFY_CONNECTION, &Http::connectionEvent, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Http::requestDone, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) return fail("cannot start the HTTP server");
    return {};
  }

  // Closes the server and its listening socket.
  void close() {
    if (daemon_ != nullptr) {
      MHD_stop_daemon(daemon_);
      daemon_ = nullptr;
    } else if (listenFd_ >= 0) {
      ::close(listenFd_);
    }
    listenFd_ = -1;
  }

  // Runs the event loop until wake(); false on an error of the loop.
  bool run() {
    const auto* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    if (info == nullptr) return false;
    DeadlineAlarm alarm(clock_, alarmFd_);
    pollfd fds[3] = {{info->epoll_fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {alarmFd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 3, serverTimeoutMs());
      if (rc < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return true;
      if (fds[2].revents != 0) drain(alarmFd_);
      if (MHD_run(daemon_) != MHD_YES) return false;
      alarm.report(cutLateConnections());
    }
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  struct Connection {
    int fd;
    Clock::Instant deadline;
    bool cut = false;
  };

  // When the HTTP library's own timers (idle connections) need a pass;
  // request deadlines come through the alarm.
  int serverTimeoutMs() {
    MHD_UNSIGNED_LONG_LONG mhd = 0;
    if (MHD_get_timeout(daemon_, &mhd) != MHD_YES) return -1;
    return static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd, INT_MAX));
  }

  // Shutting the socket down makes the server see the end of the stream and
  // close the connection through its usual path. Returns the earliest
  // deadline left, Instant::max() for none.
  Clock::Instant cutLateConnections() {
    const Clock::Instant now = clock_.now();
    Clock::Instant earliest = Clock::Instant::max();
    for (auto& [_, c] : connections_) {
      if (c.cut) continue;
      if (now < c.deadline) {
        earliest = std::min(earliest, c.deadline);
        continue;
      }
      ::shutdown(c.fd, SHUT_RDWR);
      c.cut = true;
    }
    return earliest;
  }

  static void connectionEvent(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Http*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->connections_.erase(connection);
      return;
    }
    const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    int fd = info->connect_fd;
    // Without it every answer on a reused connection waits for the
    // scraper's delayed acknowledgement.
    int yes = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection c{fd, self->clock_.now() + self->limits_.requestDeadline};
    // Beyond the limit a connection is closed rather than left waiting in
    // the listen queue, where a client could not tell it was refused.
    if (self->openConnections() >= self->limits_.maxConnections) {
      ::shutdown(fd, SHUT_RDWR);
      c.cut = true;
    }
    self->connections_[connection] = c;
  }

  unsigned openConnections() const {
    return static_cast<unsigned>(
        std::count_if(connections_.begin(), connections_.end(), [](const auto& e) { return !e.second.cut; }));
  }

  // The next request on a kept-alive connection gets a full deadline.
  static void requestDone(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto* self = static_cast<Http*>(cls);
    auto it = self->connections_.find(connection);
    if (it != self->connections_.end() && !it->second.cut) {
      it->second.deadline = self->clock_.now() + self->limits_.requestDeadline;
    }
  }

  static MHD_Result answer(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                           const char*, size_t*, void** request) {
    auto* self = static_cast<Http*>(cls);
    // The first call comes with the header only. Answering then makes the
    // server close the connection after the answer, as a body might follow;
    // a request without one is answered on the next call and keeps its
    // connection. A body is never read: the server takes answers only
    // before or after it.
    static int seen;
    bool first = *request == nullptr;
    *request = &seen;
    bool body = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr ||
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
    int lines = MHD_get_connection_values(c, MHD_HEADER_KIND, nullptr, nullptr);
    if (lines < 0 || static_cast<unsigned>(lines) > self->limits_.maxHeaderLines) {
      return queueAnswer(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "", {});
    }
    std::string_view m(method);
    if (std::string_view(url) != "/metrics" || (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD)) {
      return queueAnswer(c, MHD_HTTP_NOT_FOUND, "", {});
    }
    if (first && !body) return MHD_YES;
    const char* accept = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    auto scrape = self->handler_->Serve(accept == nullptr ? "" : accept);
    return queueAnswer(c, static_cast<unsigned>(scrape.status), scrape.body,
                       {{MHD_HTTP_HEADER_CONTENT_TYPE, scrape.contentType},
                        {MHD_HTTP_HEADER_VARY, "Accept-Encoding"},
                        {MHD_HTTP_HEADER_CONTENT_ENCODING, scrape.contentEncoding}});
  }

  int listenFd_;
  MetricsServerLimits limits_;
  Clock& clock_;
  std::unique_ptr<ScrapeHandler> handler_;
  int wakeFd_ = -1;   // ends run()
  int alarmFd_ = -1;  // rung by the deadline alarm
  MHD_Daemon* daemon_ = nullptr;
  std::map<MHD_Connection*, Connection> connections_;
};

std::string metricsListenAddress(const std::string& host, int port) {
  return addressText(host, port == 0 ? kDefaultPort : port);
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& host, int port,
                                                             const MetricsServerLimits& limits,
                                                             MetricsRegistry* registry, Clock& clock) {
  auto fd = listenSocket(host, port);
  if (!fd) return fail(fd.error());
  int bound = boundPort(*fd);
  auto http = std::make_unique<Http>(*fd, limits, registry, clock);
  if (auto started = http->start(); !started) {
    return fail("listen tcp " + addressText(host, port) + ": " + started.error().message());
  }
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(http), bound));
}

MetricsServer::MetricsServer(std::unique_ptr<Http> http, int port) : http_(std::move(http)), port_(port) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return true;
    serving_ = true;
  }
  bool ok = http_->run();
  http_->close();
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  done_.notify_all();
  return ok;
}

void MetricsServer::Stop() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  if (!serving_) {
    http_->close();
    return;
  }
  http_->wake();
  done_.wait(lock, [this] { return finished_; });
}

MetricsEndpoint::MetricsEndpoint(const std::string& host, int port, MetricsRegistry* registry)
    : thread_([this, host, port, registry] { serve(host, port, registry); }) {}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

void MetricsEndpoint::serve(const std::string& host, int port, MetricsRegistry* registry) {
  logf("Starting Prometheus metrics server on {}", metricsListenAddress(host, port));
  auto listening = MetricsServer::Listen(host, port, {}, registry);
  if (!listening) {
    logf("Failed to start metrics server: {}", listening.error().message());
    return;
  }
  std::shared_ptr<MetricsServer> server = std::move(*listening);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    server_ = server;
  }
  bool ok = server->Serve();
  {
    std::lock_guard lock(mu_);
    server_.reset();
  }
  if (!ok) logf("Failed to start metrics server: accept tcp {}: listener failed", metricsListenAddress(host, port));
}

void MetricsEndpoint::stop() {
  std::shared_ptr<MetricsServer> server;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    server = server_;
  }
  if (server) server->Stop();
  std::lock_guard lock(stopMu_);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<MetricsEndpoint> setupMetricsServer(bool enabled, int port, const std::string& host,
                                                    MetricsRegistry* registry) {
  if (!enabled) {
    logf("Metrics endpoint disabled");
    return nullptr;
  }
  return std::make_unique<MetricsEndpoint>(host, port == 0 ? kDefaultPort : port, registry);
}

}  // namespace halvora
