#include "agent/metrics_endpoint.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "metrics/exposition.h"
#include "metrics/metrics_registry.h"

namespace halvora {
namespace {

constexpr int kDefaultPort = 9100;
// Scrapes are rare and short; two workers keep a slow client from blocking
// the next scrape without costing the agent much.
constexpr size_t kWorkerThreads = 2;
// A worker is held for at most this long by an idle or slow connection.
constexpr time_t kIoTimeoutSeconds = 5;
constexpr size_t kMaxRequestBody = 64 * 1024;

ScrapeHandler& defaultScrapeHandler() {
  static std::once_flag once;
  static ScrapeHandler* handler = nullptr;
  std::call_once(once, [] { handler = new ScrapeHandler(GetDefaultMetricsRegistry()); });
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

}  // namespace

// The HTTP server on a socket we bound ourselves, so that bind errors come
// back with their reason and the socket options are ours.
class MetricsServer::Http : public httplib::Server {
 public:
  explicit Http(int fd) : fd_(fd) {
    svr_sock_ = fd;
    new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    set_read_timeout(kIoTimeoutSeconds, 0);
    set_write_timeout(kIoTimeoutSeconds, 0);
    set_keep_alive_timeout(kIoTimeoutSeconds);
    // Without it every answer on a reused connection waits for the
    // scraper's delayed acknowledgement.
    set_tcp_nodelay(true);
    set_payload_max_length(kMaxRequestBody);
    Get("/metrics", [](const httplib::Request& req, httplib::Response& res) {
      auto scrape = defaultScrapeHandler().Serve(req.get_header_value("Accept-Encoding"));
      res.status = scrape.status;
      res.set_header("Vary", "Accept-Encoding");
      if (!scrape.contentEncoding.empty()) res.set_header("Content-Encoding", scrape.contentEncoding);
      // A provider with a known length keeps the server from compressing the
      // body again on its own terms.
      auto body = std::make_shared<std::string>(std::move(scrape.body));
      res.set_content_provider(body->size(), scrape.contentType,
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                               });
    });
  }

  // Closes the socket when serving never started.
  void closeUnused() { ::close(fd_); }

 private:
  int fd_;
};

std::string metricsListenAddress(const std::string& host, int port) {
  return addressText(host, port == 0 ? kDefaultPort : port);
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& host, int port) {
  auto fd = listenSocket(host, port);
  if (!fd) return fail(fd.error());
  return std::unique_ptr<MetricsServer>(new MetricsServer(*fd, boundPort(*fd)));
}

MetricsServer::MetricsServer(int fd, int port) : http_(std::make_unique<Http>(fd)), port_(port) {}

MetricsServer::~MetricsServer() { Stop(); }

bool MetricsServer::Serve() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return true;
    serving_ = true;
  }
  bool ok = http_->listen_after_bind();
  finished_ = true;
  return ok;
}

void MetricsServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!serving_) {
      http_->closeUnused();
      return;
    }
  }
  // Serve() may not have reached its accept loop yet; the server only stops
  // a running loop.
  while (!http_->is_running() && !finished_) std::this_thread::yield();
  if (!finished_) http_->stop();
}

void setupMetricsServer(bool enabled, int port, const std::string& host) {
  if (!enabled) {
    logf("Metrics endpoint disabled");
    return;
  }
  defaultScrapeHandler();
  int p = port == 0 ? kDefaultPort : port;
  std::thread([host, p] {
    logf("Starting Prometheus metrics server on {}", metricsListenAddress(host, p));
    auto server = MetricsServer::Listen(host, p);
    if (!server) {
      logf("Failed to start metrics server: {}", server.error().message());
      return;
    }
    if (!(*server)->Serve()) {
      logf("Failed to start metrics server: accept tcp {}: listener failed", metricsListenAddress(host, p));
    }
  }).detach();
}

}  // namespace halvora
