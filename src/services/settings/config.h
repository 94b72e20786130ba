// The configuration tree of halvora_agent.yaml. Field order is the order in
// which a save writes the keys; defaults are applied by the settings loader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

struct ClamAVConfig {
  bool Enabled = false;                    // "enabled"
  std::string SocketPath;                  // "socket_path"
  std::string ScanSchedule;                // "scan_schedule"
  std::string DatabaseUpdateSchedule;      // "database_update_schedule"
  std::vector<std::string> ScanPaths;      // "scan_paths"
  std::vector<std::string> ExcludePaths;   // "exclude_paths"
  int64_t ScanTimeout = 0;                 // "scan_timeout", seconds
  std::string DatabasePath;                // "database_path"
};

// The default of "filewatch.state_file".
inline constexpr const char* kDefaultFileWatchStateFile = "/var/lib/halvora_agent/filewatch.json";

// The filewatch module runs with this section (modules/filewatch/config.h).
struct FileWatchConfig {
  bool Enabled = false;                        // "enabled": offer the module at all
  std::vector<std::string> Paths;              // "paths": the watched trees, in scan order
  std::string StateFile;                       // "state_file": where the baselines are kept
  std::string ScanInterval;                    // "scan_interval": kept for compatibility; no effect
  std::vector<std::string> ExcludePatterns;    // "exclude_patterns": added to the built-in exclusions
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
