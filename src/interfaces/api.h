// ApiInterface: the narrow server contract handed to the logs module. The
// server API client (services/api) implements it.
#pragma once

#include "core/error.h"
#include "dto/logs.h"

namespace halvora {

class ApiInterface {
 public:
  virtual ~ApiInterface() = default;
  // The server's watched-file configuration (GET "/api/logs/config").
  [[nodiscard]] virtual Result<LogsConfigResponseDto> GetLogsConfig() = 0;
};

}  // namespace halvora
