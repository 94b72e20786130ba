// The "openstack" module: the instance metadata an OpenStack cloud publishes
// to its machines, asked for until the first good answer and then kept for
// the life of the process. Where no metadata service answers, its data is an
// empty map. No commands, no desired state. A document beyond the bounds of
// metadata.h is refused with a message, as any unreadable one.
//
// Thread safety: every operation may be called from any thread; concurrent
// collections wait for one request instead of each sending their own.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/environment.h"
#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "modules/openstack/metadata.h"

namespace halvora::openstack {

inline constexpr std::string_view kDefaultMetadataUrl = "http://169.254.169.254";
inline constexpr std::string_view kMetadataPath = "/openstack/2018-08-27/meta_data.json";

// The module asks through the context's HTTP transport.
struct OpenStackOptions {
  // Scheme, host and port of the metadata service; the path is appended.
  // Absent: metadataBaseUrlFromEnvironment of the context's environment.
  std::optional<std::string> baseUrl;
  std::chrono::milliseconds timeout{2000};
};

class OpenStackModule : public ModuleInterface {
 public:
  // REQUIRES: context.http is set.
  OpenStackModule(const ModuleContext& context, OpenStackOptions options);
  ~OpenStackModule() override;

  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override { return CommandTable{}; }
  [[nodiscard]] Result<Value> GetCurrentState() override { return Value(CollectModuleData()); }
  std::string GetName() const override { return "openstack"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value&) override {
    return std::optional<ReconciliationResult>(ReconciliationResult{"openstack", std::vector<ChangeRecord>{}, true, ""});
  }
  [[nodiscard]] Status ValidateDesiredState(const Value&) override { return {}; }

 private:
  // One request; nullopt when it gave no document.
  std::optional<MetadataResponse> fetch();

  ModuleContext context_;
  const std::string baseUrl_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;  // guards data_; held across a request
  std::optional<MetadataResponse> data_;
};

// Fails when the context has no HTTP transport.
[[nodiscard]] Result<std::unique_ptr<OpenStackModule>> NewOpenStackModule(const ModuleContext& context,
                                                                         OpenStackOptions options = {});

// The base URL from HALVORA_METADATA_URL (when set and not empty), else
// kDefaultMetadataUrl.
std::string metadataBaseUrlFromEnvironment(const Environment& environment);

}  // namespace halvora::openstack
