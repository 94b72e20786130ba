#include "services/settings/settings_service.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "core/singleton.h"
#include "core/yaml/decode.h"
#include "core/yaml/reader.h"
#include "core/yaml/writer.h"
#include "services/settings/config_records.h"

namespace halvora {
namespace {

constexpr const char* kConfigFile = "halvora_agent.yaml";

void applyDefaults(Config& c) {
  c.Server.Address = HALVORA_DEFAULT_SERVER_ADDRESS;
  c.Server.Protocol = "messagepack";
  c.Server.Updates = "@every 10m";
  c.Agent.UpdateInterval = 300;
  c.Agent.Splay = "0s";
  c.ClamAV = defaultClamAVConfig();
  c.FileWatch = defaultFileWatchConfig();
  c.Metrics.Enabled = true;
  c.Metrics.Port = 9100;
  c.Metrics.CollectionInterval = 60;
  c.Metrics.SubmitToServer = true;
  c.Metrics.SubmitInterval = "@every 60s";
}

}  // namespace

// Decodes the file into the tree; what decodes before an error stays.
Status decodeConfig(std::string_view text, Config& config) {
  auto root = yaml::loadYamlNode(text);
  if (!root) return fail(root.error());
  yaml::DecodeErrors errs;
  yaml::decodeNode(*root, config, errs);
  if (errs.empty()) return {};
  std::string msg = "yaml: unmarshal errors:";
  for (const auto& e : errs) msg += "\n  " + e;
  return fail(msg);
}

SettingsService::SettingsService(Config config, std::string filePath)
    : config_(std::move(config)), filePath_(std::move(filePath)) {}

std::unique_ptr<SettingsService> SettingsService::LoadFrom(const std::string& dir) {
  logf("Path '{}'\n", dir);
  std::string path = joinPath(dir, kConfigFile);
  logf("Load config from '{}'\n", path);
  Config config;
  applyDefaults(config);
  auto service = std::make_unique<SettingsService>(std::move(config), path);
  auto text = readFile(path, yaml::kMaxYamlBytes);
  if (!text) {
    logLine(text.error().message());
    // A missing file is the first start; any other failure means a file the
    // agent must not replace with defaults.
    if (!text.error().isNotFound()) service->loadFailure_ = text.error().message();
    return service;
  }
  if (auto st = decodeConfig(*text, service->config_); !st) {
    logf("Error decoding file '{}': {}\n", path, st.error().message());
    service->loadFailure_ = st.error().message();
  }
  if (service->config_.Metrics.Port == 0) service->config_.Metrics.Port = 9100;
  if (service->config_.Metrics.CollectionInterval == 0) service->config_.Metrics.CollectionInterval = 60;
  return service;
}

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

std::string SettingsService::setIdIfEmpty(const std::string& id) {
  auto lock = writeLock();
  if (config_.Id.empty()) config_.Id = id;
  return config_.Id;
}

void SettingsService::setCredentials(const std::string& key, const std::string& ca) {
  auto lock = writeLock();
  config_.Server.Key = key;
  config_.Server.Ca = ca;
}

std::string SettingsService::encode() const {
  auto lock = readLock();
  // The logs section's live list holds the files the server named; the file
  // keeps the list it gave, so none of them comes back as a local entry.
  if (config_.Logs.ConfiguredWatchedFiles) {
    Config saved = config_;
    if (saved.Logs.Loki) saved.Logs.Loki->Destroy();  // not written; not kept in a second copy
    saved.Logs.Loki.reset();
    saved.Logs.WatchedFiles = *saved.Logs.ConfiguredWatchedFiles;
    return yaml::toYaml(toValue(saved));
  }
  return yaml::toYaml(toValue(config_));
}

void SettingsService::SaveSettings() {
  if (loadFailure_) {
    logf("Not saving the configuration: '{}' failed to load at start and is left as it is", filePath_);
    return;
  }
  std::string text = encode();
  if (text.size() > yaml::kMaxYamlBytes) {
    logf("Not saving the configuration: {} bytes is more than the {} bytes '{}' can be read back with; the file is "
         "left as it is",
         text.size(), yaml::kMaxYamlBytes, filePath_);
    return;
  }
  // A new file is readable by the owner only: it holds the server key.
  auto written = atomicWrite(filePath_, text, 0600, /*keepMode=*/true);
  if (!written) logLine(written.error().error.message());
}

namespace {
ProcessInstance<SettingsService> settingsInstance;
}  // namespace

SettingsService& GetSettingsInstance() {
  return settingsInstance.get([] {
    auto dir = workingDirectory();
    if (!dir) {
      logLine(dir.error().message());
      std::exit(1);
    }
    return SettingsService::LoadFrom(*dir).release();
  });
}

void BindSettingsInstance(SettingsService* owned) { settingsInstance.bind(owned); }

}  // namespace halvora
