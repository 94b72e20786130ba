// The "clamav" section of the configuration file, as the settings tree holds
// it and the clamav module reads it. A zero section is what a file without
// defaults would give; the settings loader starts from defaultClamAVConfig().
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.h"

namespace halvora {

struct ClamAVConfig {
  bool Enabled = false;                   // "enabled"
  std::string SocketPath;                 // "socket_path"
  std::string ScanSchedule;               // "scan_schedule"
  std::string DatabaseUpdateSchedule;     // "database_update_schedule"
  std::vector<std::string> ScanPaths;     // "scan_paths"
  std::vector<std::string> ExcludePaths;  // "exclude_paths"
  int64_t ScanTimeout = 0;                // "scan_timeout", seconds
  std::string DatabasePath;               // "database_path"
};
// The same keys in the file, in the module's data and on the wire.
HALVORA_RECORD(ClamAVConfig, field("Enabled", &ClamAVConfig::Enabled, "enabled").yaml("enabled"),
               field("SocketPath", &ClamAVConfig::SocketPath, "socket_path").yaml("socket_path"),
               field("ScanSchedule", &ClamAVConfig::ScanSchedule, "scan_schedule").yaml("scan_schedule"),
               field("DatabaseUpdateSchedule", &ClamAVConfig::DatabaseUpdateSchedule, "database_update_schedule")
                   .yaml("database_update_schedule"),
               field("ScanPaths", &ClamAVConfig::ScanPaths, "scan_paths").yaml("scan_paths"),
               field("ExcludePaths", &ClamAVConfig::ExcludePaths, "exclude_paths").yaml("exclude_paths"),
               field("ScanTimeout", &ClamAVConfig::ScanTimeout, "scan_timeout").yaml("scan_timeout"),
               field("DatabasePath", &ClamAVConfig::DatabasePath, "database_path").yaml("database_path"))

// The section's defaults: what the configuration file has when it leaves
// the section out.
inline ClamAVConfig defaultClamAVConfig() {
  ClamAVConfig c;
  c.Enabled = true;
  c.SocketPath = "/var/run/clamav/clamd.ctl";
  c.ScanSchedule = "@daily";
  c.DatabaseUpdateSchedule = "@daily";
  c.ScanPaths = {"/"};
  c.ExcludePaths = {"/proc", "/sys", "/dev", "/tmp"};
  c.ScanTimeout = 3600;
  c.DatabasePath = "/var/lib/clamav";
  return c;
}

}  // namespace halvora
