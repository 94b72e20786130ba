/*
 * Builds the agent's modules one after another and hands each success to the registry, so a failed
 * factory costs only its own module. The short LoadModules keeps one ModuleSupport for the process
 * and passes its context to the long one, where the factories run. That context holds borrowed
 * pointers to the HTTP client and the metrics recorder, and the recorder refers to the metrics
 * service. The first five modules are built before the settings are asked for; the later ones get
 * pointers into the configuration.
 */
#include "agent/wiring/load_modules.h"

#include "core/http/http_client.h"
#include "core/log.h"
#include "metrics/health_metrics.h"
#include "metrics/metrics_service.h"
#include "modules/app/app_module.h"
#include "modules/apt/apt_module.h"
#include "modules/clamav/clamav_module.h"
#include "modules/filewatch/filewatch_module.h"
#include "modules/logs/logs_module.h"
#include "modules/openstack/openstack_module.h"
#include "modules/os/os_module.h"
#include "modules/pci/pci_module.h"
#include "services/api/api_service.h"
#include "services/settings/settings_service.h"

namespace halvora {
namespace {

// Offers a built module to the registry; reports one that could not be built.
template <class M>
void offer(Registry& registry, const char* name, Result<std::unique_ptr<M>> built) {
  // The failure ends here: the caller goes on with the next module, and the registry never hears
  // of this one.
  if (!built) {
    consolef("Failed to initialize {} module: {}\n", name, built.error().message());
    return;
  }
  registry.registerModules(std::move(*built));
}

}  // namespace

// The forwarding methods take rows of strings, so the compiler would accept a swapped pair. The
// scan type is third here but fourth in RecordClamAVThreat.
void ServiceMetricsRecorder::RecordClamAVScan(const std::string& hostID, const std::string& hostname,
                                              const std::string& scanType, const std::string& status) {
  service_.RecordClamAVScan(hostID, hostname, scanType, status);
}

void ServiceMetricsRecorder::RecordClamAVThreat(const std::string& hostID, const std::string& hostname,
                                                const std::string& threatName, const std::string& scanType) {
  service_.RecordClamAVThreat(hostID, hostname, threatName, scanType);
}

void ServiceMetricsRecorder::RecordPCIDeviceChange(const std::string& hostID, const std::string& hostname,
                                                   const std::string& eventType, const std::string& vendorID,
                                                   const std::string& deviceID, const std::string& deviceClass) {
  service_.RecordPCIDeviceChange(hostID, hostname, eventType, vendorID, deviceID, deviceClass);
}

void ServiceMetricsRecorder::AddFileWatchChanges(const std::string& hostID, const std::string& hostname,
                                                 const std::string& watchPath, const std::string& changeType,
                                                 double count) {
  service_.AddFileWatchChanges(hostID, hostname, watchPath, changeType, count);
}

ModuleSupport::ModuleSupport(MetricsService& metrics) : metrics_(metrics) {
  if (auto client = HttpClient::create({})) {
    http_ = std::move(*client);
  } else {
    logf("Failed to create the modules' HTTP client: {}", client.error().message());
  }
  // Null after a failed create. Both pointers lead to members of this object, so a copy of the
  // context is good only while the object lives.
  context_.http = http_.get();
  context_.metrics = &metrics_;
}

ModuleSupport::~ModuleSupport() = default;

void LoadModules(Registry& registry, const BuildInfo& build, const ModuleContext& context,
                 const std::function<SettingsService&()>& settings, ApiInterface& api) {
  offer(registry, "os", os::NewOsModule(context));
  offer(registry, "apt", apt::NewAptModule(context));
  app::AppOptions app{.version = build.version, .build = build.build};
  // With an empty path the option keeps its AppOptions default. The lambda holds its own copy of
  // the path and does not need build after this call.
  if (!build.executable.empty()) {
    app.executablePath = [path = build.executable]() -> Result<std::string> { return path; };
  }
  offer(registry, "app", app::NewAppModule(context, std::move(app)));
  offer(registry, "openstack", openstack::NewOpenStackModule(context));
  offer(registry, "pci", pci::NewPCIModule(context));
  // Loads the configuration on first use.
  SettingsService& loaded = settings();
  // A reference, not a copy: addresses of its sections go to the modules below, so this object
  // must stay in place while they live.
  Config& config = loaded.config();
  // The filewatch and clamav sections are fixed after loading; the modules
  // read them where they are.
  if (config.FileWatch.Enabled) {
    offer(registry, "filewatch", filewatch::NewFileWatchModule(context, {.section = &config.FileWatch}));
  }
  offer(registry, "clamav", clamav::NewClamAVModule(context, {.section = &config.ClamAV}));
  // The logs section changes at run time: the module shares it, with the
  // tree's lock, so the watched files it merges reach the file with the next
  // save.
  if (config.Logs.Enabled) {
    // Read once, at load: a host without an id is passed on as "unknown".
    std::string id = loaded.id();
    offer(registry, "logs",
          logs::NewLogsModule(context, {.section = {&config.Logs, &loaded.mutex()},
                                        .api = &api,
                                        .hostID = id.empty() ? "unknown" : id,
                                        .health = &GetHealthMetrics()}));
  }
}

void LoadModules(Registry& registry, const BuildInfo& build) {
  // Made on the first call and reused afterwards. The accessors must be bound before this call, as
  // Agent's constructor does.
  static ModuleSupport support(GetMetricsService());
  LoadModules(registry, build, support.context(), [] () -> SettingsService& { return GetSettingsInstance(); },
              GetApiInstance());
}

}  // namespace halvora
