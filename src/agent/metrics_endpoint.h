// The local Prometheus endpoint: plain HTTP, path "/metrics", serving the
// process-wide metric registry.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/error.h"

namespace halvora {

class MetricsRegistry;
class ScrapeHandler;

// The address the endpoint listens on for a configured port and host ("" for
// all interfaces): ":9100" for port 0 or 9100, "127.0.0.1:8080", ...
std::string metricsListenAddress(const std::string& host, int port);

class MetricsEndpoint;

// Starts the endpoint and returns at once; serving runs on the thread of the
// returned endpoint until it is stopped. With enabled false it only logs
// "Metrics endpoint disabled" and returns nullptr. Port 0 means 9100. When the
// port cannot be taken the serving thread logs "Failed to start metrics
// server: <reason>" and ends; the caller is not affected. host "" listens on
// all interfaces. Serves `registry`, or the process-wide one when null.
[[nodiscard]] std::unique_ptr<MetricsEndpoint> setupMetricsServer(bool enabled, int port, const std::string& host = "",
                                                                  MetricsRegistry* registry = nullptr);

// What clients may hold of the endpoint. The port is open to anyone who can
// reach it, so every resource a connection takes is bounded.
struct MetricsServerLimits {
  // Open connections, in all and from one address; a connection beyond them
  // is closed as soon as it is accepted.
  unsigned maxConnections = 64;
  unsigned maxConnectionsPerAddress = 16;
  // A request must have arrived and been answered this long after the
  // connection was accepted or its previous answer sent; a client that
  // trickles its request in is cut off then. Measured on the server's clock.
  std::chrono::milliseconds requestDeadline{10000};
  // A connection silent for this long is closed. Kept by the HTTP library
  // itself, in real time.
  unsigned idleTimeoutSeconds = 5;
  // Memory for one connection's request line and header; a longer request
  // is answered 431 or 414 and closed.
  size_t requestMemoryBytes = 16 * 1024;
  // Header lines of one request; more are answered 431.
  unsigned maxHeaderLines = 100;
};

// One listening endpoint.
class MetricsServer {
 public:
  // Binds host:port (host "" for all interfaces, port 0 for any free port).
  // Fails with a text such as "listen tcp :9100: bind: address already in use".
  // Serves `registry`, or the process-wide one when null. Request deadlines
  // run on `clock`, which must outlive the server.
  [[nodiscard]] static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& host, int port,
                                                                    const MetricsServerLimits& limits = {},
                                                                    MetricsRegistry* registry = nullptr,
                                                                    Clock& clock = monotonicClock());
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound port.
  int port() const { return port_; }
  // Serves on the calling thread until Stop(); returns false when serving
  // ended on an error. Meanwhile a thread of its own sleeps on the clock
  // until the next request deadline.
  bool Serve();
  // Ends Serve() (or keeps it from starting), waits for it to return and
  // closes the socket. Not to be called from the serving thread.
  void Stop();

 private:
  class Http;
  MetricsServer(std::unique_ptr<Http> http, int port);

  std::unique_ptr<Http> http_;
  int port_;
  std::mutex mu_;
  std::condition_variable done_;
  bool stopped_ = false;
  bool serving_ = false;
  bool finished_ = false;
};

// The endpoint of the agent: listens and serves on a thread it owns. stop()
// (and the destructor) end serving and join the thread.
//
// Thread-safe.
class MetricsEndpoint {
 public:
  // REQUIRES: registry (when given) outlives the endpoint.
  MetricsEndpoint(const std::string& host, int port, MetricsRegistry* registry);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  void stop();

 private:
  void serve(const std::string& host, int port, MetricsRegistry* registry);

  std::mutex mu_;
  bool stopped_ = false;                   // guarded by mu_
  std::shared_ptr<MetricsServer> server_;  // guarded by mu_; set while serving
  std::mutex stopMu_;                      // serialises the join in stop()
  std::jthread thread_;
};

}  // namespace halvora
