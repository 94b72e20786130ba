// The "os" module: who the host is (host name, platform, distribution,
// release), and the host name and time zone brought to the desired values
// through hostnamectl and timedatectl. Holds no state; every operation reads
// the host afresh, so it may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "interfaces/module.h"
#include "interfaces/module_context.h"

namespace halvora::os {

// The host files the module reads; tests point them at fixtures.
struct OsOptions {
  std::string osReleasePath = "/etc/os-release";
  std::string timezonePath = "/etc/timezone";
};

// The module's configuration, in both directions: the current state and the
// desired configuration.
struct OsConfig {
  std::string Hostname;
  std::string Timezone;
};
HALVORA_RECORD(OsConfig, field("Hostname", &OsConfig::Hostname, "hostname").omitEmpty(),
               field("Timezone", &OsConfig::Timezone, "timezone").omitEmpty())

class OsModule : public ModuleInterface {
 public:
  // Uses the context's programs and host name.
  OsModule(const ModuleContext& context, OsOptions options);

  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "os"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  // The time zone: timedatectl, else /etc/timezone, else "UTC".
  std::string getCurrentTimezone() const;
  [[nodiscard]] Status setHostname(const std::string& name) const;
  [[nodiscard]] Status setTimezone(const std::string& zone) const;

 private:
  [[nodiscard]] Status applySetting(const std::string& tool, const std::string& verb, const std::string& value,
                                    const std::string& what) const;

  ModuleContext context_;
  OsOptions options_;
};

[[nodiscard]] Result<std::unique_ptr<OsModule>> NewOsModule(const ModuleContext& context, OsOptions options = {});

// Reads the managed settings out of a desired configuration map: strings,
// trimmed; anything else is ignored.
OsConfig parseConfig(const ValueMap& config);

}  // namespace halvora::os
