// The development management server (build/halvora_devserver) as a child
// process on an ephemeral loopback port, for client and integration tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/value.h"
#include "support/test_support.h"

namespace halvora::testing {

class DevServer {
 public:
  // Starts `binary` with a fresh data directory and the extra flags; throws
  // std::runtime_error when it does not report its port within 30 s.
  DevServer(const std::string& binary, const std::vector<std::string>& flags = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // "http://127.0.0.1:PORT" (or https).
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& dataDir() const { return data_.path(); }
  // Writes a file in the data directory (queue/tasks.json, desired_state.json, ...).
  void writeData(const std::string& rel, const std::string& content) const;
  // Every request stored so far, oldest first, as parsed JSON.
  std::vector<Value> requests() const;
  // The numbered JSON files of a data sub-directory (metrics, loki, ...).
  std::vector<Value> stored(const std::string& dir) const;

 private:
  TempDir data_;
  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
};

}  // namespace halvora::testing
