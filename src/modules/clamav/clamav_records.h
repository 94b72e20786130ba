// The clamav module's records: its configuration copy, the installation
// report, the scan result and its detections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/value.h"

namespace halvora::clamav {

// The module's own copy of the agent's clamav section, taken when the
// modules are loaded.
struct ClamAVConfig {
  bool Enabled = true;
  std::string SocketPath = "/var/run/clamav/clamd.ctl";
  std::string ScanSchedule = "@daily";
  std::string DatabaseUpdateSchedule = "@hourly";
  std::vector<std::string> ScanPaths = {"/"};
  std::vector<std::string> ExcludePaths = {"/proc", "/sys", "/dev", "/tmp"};
  int64_t ScanTimeout = 3600;  // seconds
  std::string DatabasePath = "/var/lib/clamav";
};
HALVORA_RECORD(ClamAVConfig, field("Enabled", &ClamAVConfig::Enabled, "enabled"),
               field("SocketPath", &ClamAVConfig::SocketPath, "socket_path"),
               field("ScanSchedule", &ClamAVConfig::ScanSchedule, "scan_schedule"),
               field("DatabaseUpdateSchedule", &ClamAVConfig::DatabaseUpdateSchedule, "database_update_schedule"),
               field("ScanPaths", &ClamAVConfig::ScanPaths, "scan_paths"),
               field("ExcludePaths", &ClamAVConfig::ExcludePaths, "exclude_paths"),
               field("ScanTimeout", &ClamAVConfig::ScanTimeout, "scan_timeout"),
               field("DatabasePath", &ClamAVConfig::DatabasePath, "database_path"))

struct InstallationStatus {
  bool Installed = false;
  std::string Version;
  bool ServiceActive = false;
  bool ServiceEnabled = false;
  TimePoint DatabaseLastUpdated;  // zero when there are no signature files
  std::string DatabaseVersion;    // never filled
  int64_t SignatureCount = 0;
};
HALVORA_RECORD(InstallationStatus, field("Installed", &InstallationStatus::Installed, "installed"),
               field("Version", &InstallationStatus::Version, "version"),
               field("ServiceActive", &InstallationStatus::ServiceActive, "service_active"),
               field("ServiceEnabled", &InstallationStatus::ServiceEnabled, "service_enabled"),
               field("DatabaseLastUpdated", &InstallationStatus::DatabaseLastUpdated, "database_last_updated"),
               field("DatabaseVersion", &InstallationStatus::DatabaseVersion, "database_version"),
               field("SignatureCount", &InstallationStatus::SignatureCount, "signature_count"))

// What is known about the signature database.
struct DatabaseInfo {
  TimePoint LastUpdated;
  std::string Version;
  int64_t SignatureCount = 0;
};

struct ThreatInfo {
  std::string FilePath;
  std::string ThreatName;
  std::string Action;
};
HALVORA_RECORD(ThreatInfo, field("FilePath", &ThreatInfo::FilePath, "file_path"),
               field("ThreatName", &ThreatInfo::ThreatName, "threat_name"),
               field("Action", &ThreatInfo::Action, "action"))

struct ScanResult {
  TimePoint Timestamp;
  std::string ScanType;
  int64_t ScannedFiles = 0;
  int64_t InfectedFiles = 0;
  std::optional<std::vector<ThreatInfo>> ThreatsList;  // null when nothing was found
  std::string Duration;
  std::string Status;
  std::string ErrorMessage;
};
HALVORA_RECORD(ScanResult, field("Timestamp", &ScanResult::Timestamp, "timestamp"),
               field("ScanType", &ScanResult::ScanType, "scan_type"),
               field("ScannedFiles", &ScanResult::ScannedFiles, "scanned_files"),
               field("InfectedFiles", &ScanResult::InfectedFiles, "infected_files"),
               field("ThreatsList", &ScanResult::ThreatsList, "threats_list"),
               field("Duration", &ScanResult::Duration, "duration"),
               field("Status", &ScanResult::Status, "status"),
               field("ErrorMessage", &ScanResult::ErrorMessage, "error_message").omitEmpty())

inline size_t threatCount(const ScanResult& r) { return r.ThreatsList ? r.ThreatsList->size() : 0; }

}  // namespace halvora::clamav
