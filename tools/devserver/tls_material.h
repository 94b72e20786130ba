// The development server's TLS material: a private CA and a server
// certificate for 127.0.0.1 and localhost signed by it, generated with
// OpenSSL on first use and reused afterwards.
#pragma once

#include <string>

#include "core/error.h"

namespace halvora::devserver {

struct TlsMaterial {
  std::string caCert;      // <dir>/ca.pem: what the agent's server.ca names
  std::string serverCert;  // <dir>/server.pem
  std::string serverKey;   // <dir>/server-key.pem (mode 0600)
};

// Creates the files in dir unless they all exist.
[[nodiscard]] Result<TlsMaterial> ensureTlsMaterial(const std::string& dir);

}  // namespace halvora::devserver
