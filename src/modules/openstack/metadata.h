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

// Members not listed are ignored; listed ones that are missing stay empty.
// Fails on text that is not JSON or members of the wrong kind.
[[nodiscard]] Result<MetadataResponse> parseMetadata(std::string_view json);

}  // namespace halvora::openstack
