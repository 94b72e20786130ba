// The configuration tree of halvora_agent.yaml. Field order is the order in
// which a save writes the keys; defaults are applied by the settings loader.
// The sections a module reads live in dto/, where the modules reach them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dto/config/clamav_config.h"
#include "dto/config/filewatch_config.h"
#include "dto/logs.h"

namespace halvora {

struct ServerConfig {
  std::string Address;   // "address": base URL, paths are appended as they are
  std::string Key;       // "key": authentication key; empty = not registered
  std::string Ca;        // "ca": PEM file trusted instead of the system store
  std::string AgentId;   // "agent-id": kept in the file, not acted on
  std::string Protocol;  // "protocol": exactly "json" selects JSON, else MessagePack
  std::string Updates;   // "updates": schedule of the update exchange
};

struct AgentConfig {
  int64_t UpdateInterval = 0;  // "update-interval": seconds between reconciliation passes
  std::string Splay;           // "splay": duration; calendar jobs run up to this much after their slot
};

struct MetricsConfig {
  bool Enabled = false;             // "enabled"
  int64_t Port = 0;                 // "port"; 0 after loading becomes 9100
  int64_t CollectionInterval = 0;   // "collection_interval"; 0 after loading becomes 60
  bool SubmitToServer = false;      // "submit_to_server"
  std::string SubmitInterval;       // "submit_interval"
};

struct Config {
  ServerConfig Server;        // "server"
  AgentConfig Agent;          // "agent"
  std::string GroupKey;       // "group-key"
  std::string Id;             // "id"
  ClamAVConfig ClamAV;        // "clamav"
  LogsConfig Logs;            // "logs"
  FileWatchConfig FileWatch;  // "filewatch"
  MetricsConfig Metrics;      // "metrics"
};

}  // namespace halvora
