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

#include "core/http/http_transport.h"
#include "interfaces/module.h"
#include "modules/openstack/metadata.h"

namespace halvora::openstack {

inline constexpr std::string_view kDefaultMetadataUrl = "http://169.254.169.254";
inline constexpr std::string_view kMetadataPath = "/openstack/2018-08-27/meta_data.json";

struct OpenStackOptions {
  // Scheme, host and port of the metadata service; the path is appended.
  std::string baseUrl = std::string(kDefaultMetadataUrl);
  // Must outlive the module. Null: the module creates its own client.
  HttpTransport* http = nullptr;
  std::chrono::milliseconds timeout{2000};
};

class OpenStackModule : public ModuleInterface {
 public:
  explicit OpenStackModule(OpenStackOptions options);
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

  OpenStackOptions options_;
  std::mutex mu_;  // guards data_ and ownHttp_; held across a request
  std::optional<MetadataResponse> data_;
  std::unique_ptr<HttpTransport> ownHttp_;
};

std::unique_ptr<OpenStackModule> NewOpenStackModule(OpenStackOptions options);

// The base URL from HALVORA_METADATA_URL, else kDefaultMetadataUrl.
std::string metadataBaseUrlFromEnvironment();

}  // namespace halvora::openstack
