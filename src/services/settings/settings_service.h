// The one configuration of the process: loaded from halvora_agent.yaml in the
// working directory on first use (defaults, then the file, then two
// corrections) and written back by the update exchange.
//
// Thread safety: after loading, the tree is read by every thread. The values
// that change at run time (id, server.key, server.ca and the logs section)
// are guarded by a reader/writer lock: read them through the accessors or
// under readLock(), change them under writeLock() (or the setters). A save
// holds the read lock while it encodes the tree. Everything else in config()
// is fixed after loading and may be read without the lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "services/settings/config.h"

namespace halvora {

class SettingsService {
 public:
  // Loads <dir>/halvora_agent.yaml (logging "Path '%s'\n" and
  // "Load config from '%s'\n") and applies defaults and corrections.
  static std::unique_ptr<SettingsService> LoadFrom(const std::string& dir);
  // A service over an in-memory tree, saved to filePath (tests).
  SettingsService(Config config, std::string filePath);

  Config& config() { return config_; }
  const Config& config() const { return config_; }

  std::string id() const;
  std::string serverKey() const;
  std::string serverCa() const;
  // Sets the id (under the write lock).
  void setId(const std::string& id);
  // Sets the id only when none is set yet; returns the id in effect. Two
  // exchanges running at once thus agree on one id.
  std::string setIdIfEmpty(const std::string& id);
  // Stores the registration answer (under the write lock).
  void setCredentials(const std::string& key, const std::string& ca);

  std::shared_lock<std::shared_mutex> readLock() const { return std::shared_lock(mu_); }
  std::unique_lock<std::shared_mutex> writeLock() { return std::unique_lock(mu_); }
  // The lock itself, for a holder of a reference into the tree (the logs
  // module's section).
  std::shared_mutex& mutex() const { return mu_; }

  // Writes the whole tree to the file atomically. Failures are logged and
  // leave the file as it was. A save is refused (and logged, naming the
  // file) when the file failed to load at start (too large, not a regular
  // file, undecodable): overwriting it would replace the server address and
  // key it holds with defaults. A text larger than the load bound
  // (yaml::kMaxYamlBytes) is refused too, since the next start could not
  // read it back.
  void SaveSettings();
  // Why the file failed to load at start; nullopt when it loaded or did not
  // exist. Fixed after loading.
  const std::optional<std::string>& loadFailure() const { return loadFailure_; }
  // The YAML text a save writes (holding the read lock).
  std::string encode() const;
  const std::string& filePath() const { return filePath_; }

 private:
  Config config_;
  std::string filePath_;
  std::optional<std::string> loadFailure_;
  mutable std::shared_mutex mu_;
};

// Decodes configuration text over config; what decodes before an error stays.
// Errors: the YAML reader's, or "yaml: unmarshal errors:" with one line per
// value that did not fit.
[[nodiscard]] Status decodeConfig(std::string_view text, Config& config);

// The process's settings: the composition root's when bound, else loaded from
// the working directory on first use.
SettingsService& GetSettingsInstance();
// Makes the composition root's settings the process's (nullptr unbinds).
void BindSettingsInstance(SettingsService* owned);

}  // namespace halvora
