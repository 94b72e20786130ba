// A purpose-built HTTP(S) server on 127.0.0.1 for a single test: add routes
// to server(), then start(); stopped when the object goes away.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace halvora::testing {

class LocalHttpServer {
 public:
  LocalHttpServer() : server_(std::make_unique<httplib::Server>()) { tune(); }
  // HTTPS with the given certificate and key files.
  LocalHttpServer(const std::string& certFile, const std::string& keyFile)
      : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), https_(true) {
    tune();
  }
  ~LocalHttpServer() { stop(); }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    waitUntil([this] { return server_->is_running(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string url() const { return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

 private:
  // Without TCP_NODELAY every answer of a reused connection waits for the
  // peer's delayed acknowledgement (about 40 ms).
  void tune() {
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1000);
  }

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace halvora::testing
