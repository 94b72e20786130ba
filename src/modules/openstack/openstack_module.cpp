#include "modules/openstack/openstack_module.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/http/http_client.h"
#include "core/log.h"

namespace halvora::openstack {

OpenStackModule::OpenStackModule(OpenStackOptions options) : options_(std::move(options)) {}
OpenStackModule::~OpenStackModule() = default;

std::unique_ptr<OpenStackModule> NewOpenStackModule(OpenStackOptions options) {
  return std::make_unique<OpenStackModule>(std::move(options));
}

std::string metadataBaseUrlFromEnvironment() {
  const char* env = std::getenv("HALVORA_METADATA_URL");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultMetadataUrl);
}

std::optional<MetadataResponse> OpenStackModule::fetch() {
  HttpTransport* http = options_.http;
  if (http == nullptr) {
    if (!ownHttp_) {
      HttpClientOptions o;
      o.requestTimeout = options_.timeout;
      auto client = HttpClient::create(std::move(o));
      if (!client) return std::nullopt;
      ownHttp_ = std::move(*client);
    }
    http = ownHttp_.get();
  }
  std::string base = options_.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest req;
  req.url = base + std::string(kMetadataPath);
  req.timeout = options_.timeout;
  req.maxBodyBytes = options_.maxDocumentBytes;
  auto answer = http->Do(req);
  // Most hosts have no metadata service: that is no news worth a message.
  if (!answer) return std::nullopt;
  if (answer->status != 200) {
    consoleWrite(fmt::format("Request failed with status code: {}", answer->status));
    return std::nullopt;
  }
  auto doc = parseMetadata(answer->body);
  if (!doc) {
    consoleWrite(fmt::format("Error unmarshaling JSON: {}", doc.error().message()));
    return std::nullopt;
  }
  return std::move(*doc);
}

ValueMap OpenStackModule::CollectModuleData() {
  std::lock_guard lock(mu_);
  if (!data_) data_ = fetch();
  if (!data_) return {};
  return ValueMap{{"metadata", toValue(*data_)}};
}

}  // namespace halvora::openstack
