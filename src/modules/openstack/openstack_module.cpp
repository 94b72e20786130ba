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
  // The body is bounded here rather than by the client, so that an answer
  // too large reads as that and not as a missing service; the client's
  // bound, twice ours, is only a backstop. Of another status than 200 only
  // the status is used: its body is not read.
  std::string body;
  bool tooLarge = false;
  long refused = 0;
  req.maxBodyBytes = 2 * kMaxMetadataBytes;
  req.bodySink = [&](const HttpResponse& head, std::string_view piece) -> Status {
    if (head.status != 200) {
      refused = head.status;
      return fail("answer not read");
    }
    if (piece.size() > kMaxMetadataBytes - body.size()) {
      tooLarge = true;
      return fail("answer too large");
    }
    body.append(piece);
    return {};
  };
  auto answer = http->Do(req);
  if (tooLarge) {
    consoleWrite(fmt::format("Error reading response body: metadata document larger than {} bytes", kMaxMetadataBytes));
    return std::nullopt;
  }
  if (answer && answer->status != 200) refused = answer->status;
  if (refused != 0) {
    consoleWrite(fmt::format("Request failed with status code: {}", refused));
    return std::nullopt;
  }
  // Most hosts have no metadata service: that is no news worth a message.
  if (!answer) return std::nullopt;
  auto doc = parseMetadata(body);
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
