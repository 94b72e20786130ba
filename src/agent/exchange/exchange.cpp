#include "agent/exchange/exchange.h"

#include "core/log.h"
#include "core/text.h"
#include "core/uuid.h"
#include "interfaces/log_shipper.h"
#include "interfaces/server_state.h"

namespace halvora {
namespace {

const ValueMap* mapAt(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.isMap() ? &it->second.asMap() : nullptr;
}

std::string textAt(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.isString() ? it->second.asString() : "";
}

void registerAgent(SettingsService& settings, ApiService& api, ValueMap data, const std::string& id) {
  RegistrationDto request{std::move(data), settings.config().GroupKey, id};
  auto answer = api.SendRegister(request);
  if (!answer) {
    logLine(answer.error().message());
    return;
  }
  settings.setCredentials(answer->AuthKey, answer->CA);
  settings.SaveSettings();
}

void applyServerState(Registry& registry, const ValueMap& state) {
  if (const ValueMap* loki = mapAt(state, "loki")) {
    if (auto* logs = registry.findAs<LogShipper>("logs")) {
      LokiConfig config{textAt(*loki, "endpoint"), textAt(*loki, "username"), textAt(*loki, "password")};
      if (auto s = logs->UpdateLokiConfig(config); !s) logf("Failed to update Loki config: {}", s.error().message());
    }
  }
  if (const ValueMap* logsConfig = mapAt(state, "logs_config")) {
    auto files = logsConfig->find("watched_files");
    if (files != logsConfig->end() && files->second.isList()) {
      if (auto* logs = registry.findAs<LogShipper>("logs")) logs->UpdateWatchedFiles(parseWatchedFiles(files->second.asList()));
    }
  }
  if (const ValueMap* filewatch = mapAt(state, "filewatch")) {
    auto raw = filewatch->find("exclude_patterns");
    if (raw != filewatch->end() && raw->second.isList()) {
      if (auto* receiver = registry.findAs<ExcludePatternsReceiver>("filewatch")) {
        std::vector<std::string> patterns;
        for (const auto& p : raw->second.asList()) {
          if (p.isString()) patterns.push_back(p.asString());
        }
        receiver->UpdateExcludePatterns(patterns);
        logf("Updated filewatch exclusion patterns: {} patterns", patterns.size());
      }
    }
  }
}

}  // namespace

std::vector<WatchedFile> parseWatchedFiles(const ValueList& raw) {
  std::vector<WatchedFile> files;
  for (const auto& element : raw) {
    if (!element.isMap()) continue;
    const ValueMap& m = element.asMap();
    WatchedFile f;
    f.Path = textAt(m, "path");
    if (const ValueMap* labels = mapAt(m, "labels")) {
      for (const auto& [k, v] : *labels) {
        if (v.isString()) f.Labels.emplace(k, v.asString());
      }
    }
    if (auto it = m.find("enabled"); it != m.end() && it->second.isBool()) f.Enabled = it->second.asBool();
    files.push_back(std::move(f));
  }
  return files;
}

void sendMessages(Registry& registry, SettingsService& settings, const std::function<ApiService&()>& api,
                  const std::function<Result<std::string>()>& newId) {
  ValueMap data = registry.GetModuleData();

  std::string id = settings.id();
  if (id.empty()) {
    auto generated = newId();
    if (!generated) {
      logf("Failed to generate agent id: {}", generated.error().message());
      return;
    }
    id = settings.setIdIfEmpty(*generated);
    settings.SaveSettings();
  }

  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k);
  logf("SendMessages: module data keys: {}", bracketList(keys));
  if (auto it = data.find("clamav"); it != data.end()) {
    logf("SendMessages: ClamAV data present, type={}", typeName(it->second));
  } else {
    logLine("SendMessages: NO ClamAV data in payload!");
  }

  ApiService& client = api();
  std::string key = settings.serverKey();
  if (key.empty()) {
    registerAgent(settings, client, std::move(data), id);
    return;
  }

  auto answer = client.SendUpdate(UpdateDto{id, key, std::move(data)});
  if (!answer) {
    logLine(answer.error().message());
    return;
  }
  for (const auto& [taskKey, task] : answer->Tasks) {
    static const ValueMap kNoArguments;
    auto result = registry.RunCommand(task.Module, task.Command, task.Data ? *task.Data : kNoArguments);
    if (!result) {
      logLine(result.error().message());
      return;
    }
  }
  if (answer->State) applyServerState(registry, *answer->State);
}

void sendMessages() {
  sendMessages(GetRegistryInstance(), GetSettingsInstance(), []() -> ApiService& { return GetApiInstance(); },
               newUuidV4);
}

}  // namespace halvora
