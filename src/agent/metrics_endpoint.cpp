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
#include <map>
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

ScrapeHandler& defaultScrapeHandler() {
  static std::once_flag once;
  static ScrapeHandler* handler = nullptr;
  std::call_once(once, [] { handler = new ScrapeHandler(GetDefaultMetricsRegistry(), &GetHealthMetrics().registry()); });
  return *handler;
}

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

}  // namespace

// The HTTP server on a socket we bound ourselves, so that bind errors come
// back with their reason. Everything runs on the thread in Serve(): the
// server's event loop, the answers and the deadline cuts, so the table of
// connections needs no lock and a descriptor is never cut after it closed.
class MetricsServer::Http {
 public:
  Http(int listenFd, const MetricsServerLimits& limits, MetricsRegistry* registry)
      : listenFd_(listenFd),
        limits_(limits),
        ownHandler_(registry != nullptr ? std::make_unique<ScrapeHandler>(*registry, &GetHealthMetrics().registry())
                                        : nullptr),
        handler_(ownHandler_ ? *ownHandler_ : defaultScrapeHandler()) {}
  ~Http() {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  Status start() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return fail("eventfd: " + errnoText(errno));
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
    pollfd fds[2] = {{info->epoll_fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, nextTimeoutMs());
      if (rc < 0 && errno != EINTR) return false;
      if (fds[1].revents != 0) return true;
      if (MHD_run(daemon_) != MHD_YES) return false;
      cutLateConnections();
    }
  }

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  struct Connection {
    int fd;
    std::chrono::steady_clock::time_point deadline;
    bool cut = false;
  };

  int nextTimeoutMs() {
    long long ms = -1;
    MHD_UNSIGNED_LONG_LONG mhd = 0;
    if (MHD_get_timeout(daemon_, &mhd) == MHD_YES) {
      ms = static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd, INT_MAX));
    }
    auto now = std::chrono::steady_clock::now();
    for (const auto& [_, c] : connections_) {
      if (c.cut) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      left = std::max<long long>(left, 0);
      if (ms < 0 || left < ms) ms = left;
    }
    return static_cast<int>(ms);
  }

  // Shutting the socket down makes the server see the end of the stream and
  // close the connection through its usual path.
  void cutLateConnections() {
    auto now = std::chrono::steady_clock::now();
    for (auto& [_, c] : connections_) {
      if (c.cut || now < c.deadline) continue;
      ::shutdown(c.fd, SHUT_RDWR);
      c.cut = true;
    }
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
    Connection c{fd, std::chrono::steady_clock::now() + self->limits_.requestDeadline};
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
      it->second.deadline = std::chrono::steady_clock::now() + self->limits_.requestDeadline;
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
    auto scrape = self->handler_.Serve(accept == nullptr ? "" : accept);
    return queueAnswer(c, static_cast<unsigned>(scrape.status), scrape.body,
                       {{MHD_HTTP_HEADER_CONTENT_TYPE, scrape.contentType},
                        {MHD_HTTP_HEADER_VARY, "Accept-Encoding"},
                        {MHD_HTTP_HEADER_CONTENT_ENCODING, scrape.contentEncoding}});
  }

  int listenFd_;
  MetricsServerLimits limits_;
  std::unique_ptr<ScrapeHandler> ownHandler_;
  ScrapeHandler& handler_;
  int wakeFd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::map<MHD_Connection*, Connection> connections_;
};

std::string metricsListenAddress(const std::string& host, int port) {
  return addressText(host, port == 0 ? kDefaultPort : port);
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& host, int port,
                                                             const MetricsServerLimits& limits,
                                                             MetricsRegistry* registry) {
  auto fd = listenSocket(host, port);
  if (!fd) return fail(fd.error());
  int bound = boundPort(*fd);
  auto http = std::make_unique<Http>(*fd, limits, registry);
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
  if (registry == nullptr) defaultScrapeHandler();
  return std::make_unique<MetricsEndpoint>(host, port == 0 ? kDefaultPort : port, registry);
}

}  // namespace halvora
