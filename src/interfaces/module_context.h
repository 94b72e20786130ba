// ModuleContext: what every module may use from the outside world. The
// agent's wiring fills one for all modules; a test fills its own with fakes.
//
// Every module has one factory of one shape:
//
//   [[nodiscard]] Result<std::unique_ptr<XModule>> NewXModule(const ModuleContext& context, XOptions options);
//
// XOptions holds what is the module's alone: the typed pointer to its section
// of the settings tree (clamav, filewatch, logs) and the host paths it reads,
// whose defaults are the real ones. A factory takes both as given: it never
// replaces what it was handed.
//
// Ownership: the context only points. Everything it points to (and every
// section an options struct points to) must outlive the modules built with it.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/environment.h"
#include "core/host.h"
#include "core/http/http_transport.h"
#include "core/program_runner.h"
#include "interfaces/metrics_recorder.h"

namespace halvora {

// Where the agent keeps the state it writes on its own (the update journal).
inline constexpr const char* kDefaultStateDirectory = "/var/lib/halvora_agent";

struct ModuleContext {
  ProgramRunner* programs = &systemPrograms();
  Clock* clock = &systemClock();         // the time of day, for stamps
  Clock* monotonic = &monotonicClock();  // for durations
  // For modules that fetch URLs (app, openstack); their factories refuse a
  // context without one.
  HttpTransport* http = nullptr;
  HostnameFn hostname = systemHostname;
  MetricsRecorder* metrics = &discardMetrics();
  std::string stateDirectory = kDefaultStateDirectory;
  const Environment* environment = &systemEnvironment();
};

}  // namespace halvora
