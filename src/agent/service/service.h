// The service wrapper of service mode: detaches from the terminal without
// forking, holds a locked PID file, reports readiness and status to systemd,
// runs the service function on a thread of its own, and turns the first
// SIGINT/SIGTERM into a stop notification.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/service/stop_notification.h"
#include "core/error.h"

namespace halvora {

struct ServiceSettings {
  std::string title = "Halvora Agent";
  std::string name = "halvora_agent";
  std::string description = "Tessik management Agent service";
  std::string pidFile = "/run/halvora_agent.pid";
};

// What the service function may ask of the wrapper. Thread-safe.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Drops privileges in every thread of the process (see privileges.h).
  [[nodiscard]] virtual Status DropPrivileges() = 0;
  // Reports that the service has started (READY=1 under systemd).
  virtual void Started() = 0;
  // Sets the status text: STATUS= under systemd, and the process title.
  virtual void SetStatus(const std::string& status) = 0;
  // Fired on the first SIGINT or SIGTERM.
  virtual StopNotification& Stop() = 0;
};

using ServiceFunction = std::function<Status(ServiceControl&)>;

// Runs the service and returns the process exit status: 0 when the service
// function returned without error, 1 after "Error in service: %+v\n" on
// standard error.
// REQUIRES: called on the main thread before any other thread exists.
int runService(const ServiceSettings& settings, const ServiceFunction& run);

}  // namespace halvora
