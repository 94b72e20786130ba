// The production set of modules: which modules the agent offers, in which
// order, and with what they are built: every one through its factory of the
// one shape (interfaces/module_context.h), with one context.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/http/http_transport.h"
#include "interfaces/api.h"
#include "interfaces/metrics_recorder.h"
#include "interfaces/module_context.h"
#include "services/registry/registry.h"

namespace halvora {

class MetricsService;
class SettingsService;

// What the build stamps into the agent; the app module reports it. With the
// executable's path as resolved at start (empty: unknown), which the app
// module replaces.
struct BuildInfo {
  std::string version;
  std::string build;
  std::string executable;
};

// The modules' metrics recorder: forwards every count to the metrics
// service. Thread-safe as the service is.
class ServiceMetricsRecorder : public MetricsRecorder {
 public:
  // REQUIRES: service outlives the recorder.
  explicit ServiceMetricsRecorder(MetricsService& service) : service_(service) {}

  void RecordClamAVScan(const std::string& hostID, const std::string& hostname, const std::string& scanType,
                        const std::string& status) override;
  void RecordClamAVThreat(const std::string& hostID, const std::string& hostname, const std::string& threatName,
                          const std::string& scanType) override;
  void RecordPCIDeviceChange(const std::string& hostID, const std::string& hostname, const std::string& eventType,
                             const std::string& vendorID, const std::string& deviceID,
                             const std::string& deviceClass) override;
  void AddFileWatchChanges(const std::string& hostID, const std::string& hostname, const std::string& watchPath,
                           const std::string& changeType, double count) override;

 private:
  MetricsService& service_;
};

// What the modules share besides the real programs, clocks, host name and
// environment: one HTTP client (the app module's downloads, the metadata
// requests) and the metrics recorder. Must outlive the modules built with
// its context.
class ModuleSupport {
 public:
  // The HTTP client has the client's default options; every module request
  // sets its own time limit and body bound. Without a client (libcurl
  // failed), the modules that need one are left out with a message.
  explicit ModuleSupport(MetricsService& metrics);
  ~ModuleSupport();
  ModuleSupport(const ModuleSupport&) = delete;
  ModuleSupport& operator=(const ModuleSupport&) = delete;

  const ModuleContext& context() const { return context_; }

 private:
  std::unique_ptr<HttpTransport> http_;
  ServiceMetricsRecorder metrics_;
  ModuleContext context_;
};

// Constructs every module in the fixed order (os, apt, app, openstack, pci,
// filewatch when its section enables it, clamav, and logs when log shipping
// is enabled) with the context, offers each to the registry, which keeps
// those that can run, and only then asks for the settings (loading them
// on first use), whose sections the filewatch, clamav and logs modules read.
// A module that cannot be built is reported on the console and left out.
// REQUIRES: called once, before other threads start; the context's objects,
// the settings and api outlive the modules.
void LoadModules(Registry& registry, const BuildInfo& build, const ModuleContext& context,
                 const std::function<SettingsService&()>& settings, ApiInterface& api);

// The same with the process-wide settings, server client and metrics
// service; the module support lives for the process.
void LoadModules(Registry& registry, const BuildInfo& build);

}  // namespace halvora
