// The metadata document, which whoever answers on the metadata address
// writes.
#include "core/json.h"
#include "fuzz/fuzz_target.h"
#include "modules/openstack/metadata.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(metadata_document) {
  fuzz::silenceOutput();
  auto doc = openstack::parseMetadata(fuzz::asText(data, size));
  // A document that was read must be writable again.
  if (doc) (void)toJson(toValue(*doc));
  return 0;
}
