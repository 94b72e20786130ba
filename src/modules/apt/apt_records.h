// Records of the "apt" module: its module data entries, its configuration
// (desired and current state) and its update journal.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/record.h"
#include "core/value.h"

namespace halvora::apt {

// One entry of the module data's "packages" list.
struct PackageData {
  std::string Version;
  std::string Name;
  std::string NewVersion;  // empty when no upgrade is offered
  bool Automatic = false;
};
HALVORA_RECORD(PackageData, field("Version", &PackageData::Version, "version"),
               field("Name", &PackageData::Name, "name"), field("NewVersion", &PackageData::NewVersion, "new"),
               field("Automatic", &PackageData::Automatic, "auto"))

// One entry of the module data's "repos" list.
struct RepoData {
  std::string URL;
  std::string Config;  // the file holding the line, relative to the APT root
};
HALVORA_RECORD(RepoData, field("URL", &RepoData::URL, "url"), field("Config", &RepoData::Config, "config"))

// A repository in the module's configuration (never filled). Not the
// repository a source line names (apt::Repository of the apt layer).
struct ConfiguredRepository {
  std::string Name;
  std::string URL;
  bool Enabled = false;
};
HALVORA_RECORD_NAMED(ConfiguredRepository, "Repository", field("Name", &ConfiguredRepository::Name, "name"),
                     field("URL", &ConfiguredRepository::URL, "url"),
                     field("Enabled", &ConfiguredRepository::Enabled, "enabled"))

// The module's configuration: package name to version ("-", "latest", "" or
// an exact version) and whether unnamed installed packages may stay.
struct AptConfig {
  std::map<std::string, std::string> Packages;
  bool AllowUnlisted = true;
  std::vector<ConfiguredRepository> Repositories;
};
HALVORA_RECORD(AptConfig, field("Packages", &AptConfig::Packages, "packages").yaml("packages"),
               field("AllowUnlisted", &AptConfig::AllowUnlisted, "allow-unlisted").yaml("allow-unlisted"),
               field("Repositories", &AptConfig::Repositories, "repositories").yaml("repositories").omitEmpty())

struct PackageUpdateEntry {
  std::string Version;  // the desired version text as applied ("latest", "", "1.2-3")
  TimePoint Timestamp;
};
HALVORA_RECORD(PackageUpdateEntry, field("Version", &PackageUpdateEntry::Version, "version"),
               field("Timestamp", &PackageUpdateEntry::Timestamp, "timestamp"))

struct UpdateJournal {
  std::map<std::string, PackageUpdateEntry> Packages;
};
HALVORA_RECORD(UpdateJournal, field("Packages", &UpdateJournal::Packages, "packages"))

}  // namespace halvora::apt
