#include "modules/openstack/openstack_module.h"

#include <fmt/format.h>

#include "core/log.h"

namespace halvora::openstack {

OpenStackModule::OpenStackModule(const ModuleContext& context, OpenStackOptions options)
    : context_(context),
      baseUrl_(options.baseUrl ? *options.baseUrl : metadataBaseUrlFromEnvironment(*context.environment)),
      timeout_(options.timeout) {}
OpenStackModule::~OpenStackModule() = default;

Result<std::unique_ptr<OpenStackModule>> NewOpenStackModule(const ModuleContext& context, OpenStackOptions options) {
  if (context.http == nullptr) return fail("the openstack module needs an HTTP transport");
  return std::make_unique<OpenStackModule>(context, std::move(options));
}

std::string metadataBaseUrlFromEnvironment(const Environment& environment) {
  auto url = environment.get("HALVORA_METADATA_URL");
  return url && !url->empty() ? *url : std::string(kDefaultMetadataUrl);
}

std::optional<MetadataResponse> OpenStackModule::fetch() {
  std::string base = baseUrl_;
  while (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest req;
  req.url = base + std::string(kMetadataPath);
  req.timeout = timeout_;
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
  auto answer = context_.http->Do(req);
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
