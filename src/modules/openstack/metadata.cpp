#include "modules/openstack/metadata.h"

#include "core/json.h"

namespace halvora::openstack {

Result<MetadataResponse> parseMetadata(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return fail(value.error());
  MetadataResponse doc;
  if (auto st = fromValue(*value, doc, kJsonDocument); !st) return fail(st.error());
  return doc;
}

}  // namespace halvora::openstack
