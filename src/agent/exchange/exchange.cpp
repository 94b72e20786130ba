/*
 * Carries one exchange from the collected module data to the effects of the server's answer.
 * sendMessages first settles the agent's id, then either registers, which stores the credentials
 * later runs need, or sends an update. An update's tasks run before its state is applied, so a
 * failed task also holds back the state. The state is decoded into the small records below, and
 * each part goes to the module found under its name in the registry.
 */
#include "agent/exchange/exchange.h"

#include <string.h>

#include "core/log.h"
#include "core/record.h"
#include "core/text.h"
#include "core/uuid.h"
#include "interfaces/log_shipper.h"
#include "interfaces/server_state.h"

namespace halvora {
namespace {

// The parts of the server state the exchange hands on. Read loosely: an
// entry of another type than expected counts as absent.
struct LokiState {
  std::string Endpoint;
  std::string Username;
  std::string Password;
};
HALVORA_RECORD(LokiState, field("Endpoint", &LokiState::Endpoint, "endpoint"),
               field("Username", &LokiState::Username, "username"),
               field("Password", &LokiState::Password, "password"))

struct LogsConfigState {
  // Optional, so that a list the server left out changes nothing while an empty one is still
  // handed on.
  std::optional<std::vector<WatchedFile>> WatchedFiles;
};
HALVORA_RECORD(LogsConfigState, field("WatchedFiles", &LogsConfigState::WatchedFiles, "watched_files"))

struct FilewatchState {
  std::optional<std::vector<std::string>> ExcludePatterns;
};
HALVORA_RECORD(FilewatchState, field("ExcludePatterns", &FilewatchState::ExcludePatterns, "exclude_patterns"))

struct ServerState {
  std::optional<LokiState> Loki;
  std::optional<LogsConfigState> LogsConfig;
  std::optional<FilewatchState> Filewatch;
};
HALVORA_RECORD(ServerState, field("Loki", &ServerState::Loki, "loki"),
               field("LogsConfig", &ServerState::LogsConfig, "logs_config"),
               field("Filewatch", &ServerState::Filewatch, "filewatch"))

bool registerAgent(SettingsService& settings, ApiInterface& api, ValueMap data, const std::string& id) {
  RegistrationDto request{std::move(data), settings.config().GroupKey, id};
  auto answer = api.SendRegister(request);
  // On failure no credentials are stored, so a later run that still finds no server key tries to
  // register again.
  if (!answer) {
    logLine(outsideText(answer.error().message()));
    return false;
  }
  settings.setCredentials(answer->AuthKey, answer->CA);
  settings.SaveSettings();
  return true;
}

// Applies each part on its own: a part that is absent, or whose module is not registered, is
// passed over, and a failed Loki update is logged without holding back the parts after it.
void applyServerState(Registry& registry, const ValueMap& raw) {
  ServerState state;
  // Loose decoding leaves out what does not fit; it cannot fail on a map.
  (void)fromValue(Value(raw), state, kLoose);
  if (state.Loki) {
    if (auto* logs = registry.findAs<LogShipper>("logs")) {
      LokiConfig config{state.Loki->Endpoint, state.Loki->Username, state.Loki->Password};
      if (auto s = logs->UpdateLokiConfig(config); !s) {
        logf("Failed to update Loki config: {}", outsideText(s.error().message()));
      }
      config.Destroy();
    }
    ::explicit_bzero(state.Loki->Password.data(), state.Loki->Password.size());
  }
  if (state.LogsConfig && state.LogsConfig->WatchedFiles) {
    if (auto* logs = registry.findAs<LogShipper>("logs")) logs->UpdateWatchedFiles(*state.LogsConfig->WatchedFiles);
  }
  if (state.Filewatch && state.Filewatch->ExcludePatterns) {
    if (auto* receiver = registry.findAs<ExcludePatternsReceiver>("filewatch")) {
      const std::vector<std::string>& patterns = *state.Filewatch->ExcludePatterns;
      receiver->UpdateExcludePatterns(patterns);
      logf("Updated filewatch exclusion patterns: {} patterns", patterns.size());
    }
  }
}

}  // namespace

std::vector<WatchedFile> parseWatchedFiles(const ValueList& raw) {
  std::vector<WatchedFile> files;
  (void)fromValue(Value(raw), files, kLoose);
  return files;
}

bool sendMessages(Registry& registry, SettingsService& settings, const std::function<ApiInterface&()>& api,
                  const std::function<Result<std::string>()>& newId) {
  ValueMap data = registry.GetModuleData();

  std::string id = settings.id();
  if (id.empty()) {
    auto generated = newId();
    if (!generated) {
      logf("Failed to generate agent id: {}", generated.error().message());
      return false;
    }
    // Go on with the id the settings return, not the generated one: runs may overlap, and another
    // may have set an id since the check above. Saving before the server is contacted lets a
    // failed registration be retried under the same id.
    id = settings.setIdIfEmpty(*generated);
    settings.SaveSettings();
  }

  std::vector<std::string> keys;
  for (const auto& [k, v] : data) keys.push_back(k);
  logf("SendMessages: module data keys: {}", bracketList(keys));
  // Only the log depends on this; the run goes on without the entry.
  if (auto it = data.find("clamav"); it != data.end()) {
    logf("SendMessages: ClamAV data present, type={}", typeName(it->second));
  } else {
    logLine("SendMessages: NO ClamAV data in payload!");
  }

  ApiInterface& client = api();
  std::string key = settings.serverKey();
  // Registration is the whole run: no tasks or state are handled, and module data goes out as an
  // update only once a key is stored. Both branches move `data` away, so the logging above has to
  // come first.
  if (key.empty()) return registerAgent(settings, client, std::move(data), id);

  auto answer = client.SendUpdate(UpdateDto{id, key, std::move(data)});
  if (!answer) {
    logLine(outsideText(answer.error().message()));
    return false;
  }
  // Tasks run in the answer's order and the first failure ends the run. If the second of three
  // fails, the first has already taken effect, while the third and the server state are skipped.
  for (const auto& [taskKey, task] : answer->Tasks) {
    static const ValueMap kNoArguments;
    auto result = registry.RunCommand(task.Module, task.Command, task.Data ? *task.Data : kNoArguments);
    if (!result) {
      // Module and command names come from the server.
      logLine(outsideText(result.error().message()));
      return false;
    }
  }
  if (answer->State) applyServerState(registry, *answer->State);
  return true;
}

}  // namespace halvora
