// The OpenStack instance metadata document and its reading.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace halvora::openstack {

struct MetadataResponseKeys {
  std::string Data;
  std::string Type;
  std::string Name;
};
HALVORA_RECORD(MetadataResponseKeys, field("Data", &MetadataResponseKeys::Data, "data"),
               field("Type", &MetadataResponseKeys::Type, "type"), field("Name", &MetadataResponseKeys::Name, "name"))

struct MetadataResponseDevice {
  std::string Type;
  std::string Bus;
  std::string Address;
  std::string Mac;
  std::string Serial;
  std::string Path;
  std::vector<std::string> Tags;
};
HALVORA_RECORD(MetadataResponseDevice, field("Type", &MetadataResponseDevice::Type, "type"),
               field("Bus", &MetadataResponseDevice::Bus, "bus"),
               field("Address", &MetadataResponseDevice::Address, "address"),
               field("Mac", &MetadataResponseDevice::Mac, "mac"),
               field("Serial", &MetadataResponseDevice::Serial, "serial"),
               field("Path", &MetadataResponseDevice::Path, "path"), field("Tags", &MetadataResponseDevice::Tags, "tags"))

struct MetadataResponse {
  std::string RandomSeed;
  std::string Uuid;
  std::string AvailabilityZone;
  std::vector<MetadataResponseKeys> Keys;
  std::string Hostname;
  int64_t LaunchIndex = 0;
  std::map<std::string, std::string> Meta;
  std::vector<MetadataResponseDevice> Devices;
  std::string Project_id;
  std::map<std::string, std::string> PublicKeys;
  std::string Name;
};
HALVORA_RECORD(MetadataResponse, field("RandomSeed", &MetadataResponse::RandomSeed, "random_seed"),
               field("Uuid", &MetadataResponse::Uuid, "uuid"),
               field("AvailabilityZone", &MetadataResponse::AvailabilityZone, "availability_zone"),
               field("Keys", &MetadataResponse::Keys, "keys"),
               field("Hostname", &MetadataResponse::Hostname, "hostname"),
               field("LaunchIndex", &MetadataResponse::LaunchIndex, "launch_index"),
               field("Meta", &MetadataResponse::Meta, "meta"), field("Devices", &MetadataResponse::Devices, "devices"),
               field("Project_id", &MetadataResponse::Project_id, "project_id"),
               field("PublicKeys", &MetadataResponse::PublicKeys, "public_keys"),
               field("Name", &MetadataResponse::Name, "name"))

// Bounds on what the metadata service may hand the agent. A real document is
// a few kilobytes: the key pair the instance was booted with, a few dozen
// metadata items (128 by default quota, 255 characters each), a device
// entry per tagged disk or NIC. Far larger ones would only be carried into
// every update the agent sends.
//
// The document: even 128 items of 255 characters, each written as \uXXXX
// escapes, stay under 400 KB.
inline constexpr size_t kMaxMetadataBytes = 1024 * 1024;
// "keys" and "public_keys": an instance carries one key pair.
inline constexpr size_t kMaxMetadataKeys = 64;
// "devices": more than the buses of one guest hold; "tags" of each device
// (the platform gives each device one).
inline constexpr size_t kMaxMetadataDevices = 256;
inline constexpr size_t kMaxMetadataDeviceTags = 16;
// "meta": eight times the platform's default quota.
inline constexpr size_t kMaxMetadataItems = 1024;

// Members not listed are ignored; listed ones that are missing stay empty.
// Fails on text that is not JSON or members of the wrong kind, and beyond
// the bounds above: "metadata document larger than 1048576 bytes",
// "metadata has 300 devices, more than 256" (keys, public keys, devices,
// meta items, tags of one device).
[[nodiscard]] Result<MetadataResponse> parseMetadata(std::string_view json);

}  // namespace halvora::openstack
