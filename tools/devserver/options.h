// Command-line options of the development server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace halvora::devserver {

struct Options {
  int port = 0;                      // 0: an ephemeral port
  std::string dataDir = "devserver-data";
  bool tls = false;                  // HTTPS with a generated private CA
  std::string lokiUser;              // Loki push credentials; empty: pushes refused
  std::string lokiPassword;
  std::optional<int> desiredStateStatus;    // fixed status of /api/desired-state
  std::optional<int> reconciliationStatus;  // fixed status of /api/reconciliation-result
  bool quiet = false;                // no line per request on standard error
  bool help = false;
};

// Parses the arguments after the program name.
[[nodiscard]] Result<Options> parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace halvora::devserver
