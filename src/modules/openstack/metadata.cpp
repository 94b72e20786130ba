/*
 * Reads an instance metadata document into a MetadataResponse within fixed bounds. parseMetadata
 * checks the byte size before parsing, counts lists and maps on the parsed value, and only then
 * lets fromValue fill the record. The order matters: each step works on input the previous one has
 * limited, and the first failure ends the reading.
 */
#include "modules/openstack/metadata.h"

#include <fmt/format.h>

#include "core/json.h"

namespace halvora::openstack {
namespace {

// Lists and maps of the wrong kind are left to the record's own reading.
size_t entries(const Value* v) {
  // An absent member counts as zero and so passes its bound.
  if (v == nullptr) return 0;
  if (v->isList()) return v->asList().size();
  if (v->isMap()) return v->asMap().size();
  return 0;
}

Status within(const Value* v, size_t max, std::string_view what) {
  // The bound itself is allowed: 256 devices pass, 257 fail.
  if (const size_t n = entries(v); n > max) return fail(fmt::format("metadata has {} {}, more than {}", n, what, max));
  return {};
}

// Counted on the parsed text, before any record is built from it.
Status checkCounts(const Value& doc) {
  if (!doc.isMap()) return {};
  const struct {
    const char* member;
    size_t max;
    const char* what;
  } bounds[] = {
      {"keys", kMaxMetadataKeys, "keys"},
      {"public_keys", kMaxMetadataKeys, "public keys"},
      {"devices", kMaxMetadataDevices, "devices"},
      {"meta", kMaxMetadataItems, "meta items"},
  };
  for (const auto& b : bounds) {
    if (auto st = within(doc.find(b.member), b.max, b.what); !st) return st;
  }
  const Value* devices = doc.find("devices");
  if (devices == nullptr || !devices->isList()) return {};
  // The number of devices was bounded above, so this loop runs at most 256 times.
  for (const Value& d : devices->asList()) {
    if (!d.isMap()) continue;
    if (auto st = within(d.find("tags"), kMaxMetadataDeviceTags, "tags on one device"); !st) return st;
  }
  return {};
}

}  // namespace

Result<MetadataResponse> parseMetadata(std::string_view json) {
  if (json.size() > kMaxMetadataBytes) return fail(fmt::format("metadata document larger than {} bytes", kMaxMetadataBytes));
  auto value = parseJson(json);
  if (!value) return fail(value.error());
  if (auto st = checkCounts(*value); !st) return fail(st.error());
  MetadataResponse doc;
  if (auto st = fromValue(*value, doc, kJsonDocument); !st) return fail(st.error());
  return doc;
}

}  // namespace halvora::openstack
