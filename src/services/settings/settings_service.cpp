#include "services/settings/settings_service.h"

namespace halvora {

SettingsService::SettingsService(Config config, std::string filePath)
    : config_(std::move(config)), filePath_(std::move(filePath)) {}

std::string SettingsService::id() const {
  auto lock = readLock();
  return config_.Id;
}

std::string SettingsService::serverKey() const {
  auto lock = readLock();
  return config_.Server.Key;
}

std::string SettingsService::serverCa() const {
  auto lock = readLock();
  return config_.Server.Ca;
}

void SettingsService::setId(const std::string& id) {
  auto lock = writeLock();
  config_.Id = id;
}

void SettingsService::setCredentials(const std::string& key, const std::string& ca) {
  auto lock = writeLock();
  config_.Server.Key = key;
  config_.Server.Ca = ca;
}

}  // namespace halvora
