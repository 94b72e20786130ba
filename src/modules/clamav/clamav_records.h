// The clamav module's records: the installation report, the scan result and
// its detections, and the map results of its commands. Its configuration is
// the settings tree's section (dto/config/clamav_config.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "core/value.h"

namespace halvora::clamav {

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

// What the install and database update commands report: the map, also on
// failure, beside the error.
struct MapResult {
  ValueMap map;
  std::optional<Error> error;
};

inline size_t threatCount(const ScanResult& r) { return r.ThreatsList ? r.ThreatsList->size() : 0; }

}  // namespace halvora::clamav
