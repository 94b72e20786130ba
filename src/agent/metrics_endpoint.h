// The local Prometheus endpoint: plain HTTP, path "/metrics", serving the
// process-wide metric registry.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"

namespace httplib {
class Server;
}

namespace halvora {

class ScrapeHandler;

// The address the endpoint listens on for a configured port and host ("" for
// all interfaces): ":9100" for port 0 or 9100, "127.0.0.1:8080", ...
std::string metricsListenAddress(const std::string& host, int port);

// Starts the endpoint and returns at once; serving runs on a thread of its
// own for the rest of the process. With enabled false it only logs "Metrics
// endpoint disabled". Port 0 means 9100. When the port cannot be taken the
// serving thread logs "Failed to start metrics server: <reason>" and ends;
// the caller is not affected. host "" listens on all interfaces.
void setupMetricsServer(bool enabled, int port, const std::string& host = "");

// One listening endpoint.
class MetricsServer {
 public:
  // Binds host:port (host "" for all interfaces, port 0 for any free port).
  // Fails with a text such as "listen tcp :9100: bind: address already in use".
  [[nodiscard]] static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& host, int port);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound port.
  int port() const { return port_; }
  // Serves until Stop(); returns false when serving ended on an error.
  bool Serve();
  // Ends Serve() (or keeps it from starting) and closes the socket.
  void Stop();

 private:
  MetricsServer(int fd, int port);

  class Http;
  std::unique_ptr<Http> http_;
  int port_;
  std::mutex mu_;
  bool stopped_ = false;
  bool serving_ = false;
  std::atomic<bool> finished_{false};
};

}  // namespace halvora
