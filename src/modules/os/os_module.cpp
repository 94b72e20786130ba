/*
 * Reports who the host is and brings its host name and time zone to desired values by running
 * external programs. Collection joins the host name with the parsed os-release table.
 * Reconciliation parses the desired map, reads each current value and runs a setter only where the
 * two differ; both setters go through applySetting. The reported state and the comparison share
 * getCurrentTimezone, so they agree on what the current zone is.
 */
#include "modules/os/os_module.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/strings.h"
#include "modules/os/os_release.h"

namespace halvora::os {
namespace {

// A zone name is short; a larger file is taken as unreadable.
constexpr size_t kMaxTimezoneFileBytes = 4096;

// The first of the keys that is present (even when empty), else "Unknown".
std::string firstPresent(const ReleaseTable& t, std::initializer_list<const char*> keys) {
  // The order of the keys is the order of preference, so a caller puts the key it would rather
  // report first.
  for (const char* k : keys) {
    if (auto it = t.find(k); it != t.end()) return it->second;
  }
  return "Unknown";
}

}  // namespace

OsModule::OsModule(const ModuleContext& context, OsOptions options)
    : context_(context), options_(std::move(options)) {}

Status OsModule::applySetting(const std::string& tool, const std::string& verb, const std::string& value,
                              const std::string& what) const {
  Command cmd;
  cmd.program = tool;
  // The value is one argument of its own, so blanks inside it do not split it.
  cmd.args = {verb, value};
  cmd.capture = Command::Capture::Combined;
  ProcessResult r = context_.programs->run(cmd);
  if (r.ok()) return {};
  // The tool's output goes into the message because the run error alone may not say why the value
  // was refused; the original error stays attached as the cause.
  return fail(Error::withCause("failed to set " + what + ": " + r.error->message() + ", output: " + r.out, *r.error));
}

Result<std::unique_ptr<OsModule>> NewOsModule(const ModuleContext& context, OsOptions options) {
  return std::make_unique<OsModule>(context, std::move(options));
}

ValueMap OsModule::CollectModuleData() {
  auto host = context_.hostname();
  // Without a host name the whole collection is empty, not partial; GetCurrentState reports
  // "unknown" in the same case.
  if (!host) {
    consoleLine(host.error().message());
    return {};
  }
  ReleaseTable release = LoadRelease(options_.osReleasePath);
  // With VERSION_ID=12 and no VERSION_CODENAME, "release" is "12". An unreadable os-release file
  // gives an empty table, so "os" and "release" both become "Unknown".
  return ValueMap{
      {"hostname", Value(*host)},
      {"platform", Value("linux")},
      {"os", Value(firstPresent(release, {"ID", "NAME"}))},
      {"release", Value(firstPresent(release, {"VERSION_CODENAME", "VERSION_ID", "VERSION"}))},
  };
}

std::optional<CommandTable> OsModule::GetCommands() {
  return CommandTable{{"command1", [](const ValueMap&) -> Result<Value> { return Value("Executed command1"); }}};
}

std::string OsModule::getCurrentTimezone() const {
  Command cmd;
  cmd.program = "timedatectl";
  cmd.args = {"show", "--property=Timezone", "--value"};
  cmd.capture = Command::Capture::Stdout;
  ProcessResult r = context_.programs->run(cmd);
  // Trimming drops the newline the tool prints, which would otherwise make every comparison with a
  // desired zone fail. The file is read only when the tool fails.
  if (r.ok()) return trimSpace(r.out);
  if (auto text = readFile(options_.timezonePath, kMaxTimezoneFileBytes)) return trimSpace(*text);
  return "UTC";
}

Result<Value> OsModule::GetCurrentState() {
  OsConfig state;
  auto host = context_.hostname();
  if (host) {
    state.Hostname = *host;
  } else {
    logf("Warning: failed to get hostname: {}", host.error().message());
    state.Hostname = "unknown";
  }
  state.Timezone = getCurrentTimezone();
  return toValue(state);
}

Status OsModule::ValidateDesiredState(const Value& desired) {
  if (!desired.isMap()) return fail("configuration must be an object");
  return {};
}

OsConfig parseConfig(const ValueMap& config) {
  OsConfig c;
  // A missing key or a value that is not a string leaves the field empty, which
  // ReconcileToDesiredState takes as "do not manage this setting".
  if (auto it = config.find("hostname"); it != config.end() && it->second.isString()) {
    c.Hostname = trimSpace(it->second.asString());
  }
  if (auto it = config.find("timezone"); it != config.end() && it->second.isString()) {
    c.Timezone = trimSpace(it->second.asString());
  }
  return c;
}

Status OsModule::setHostname(const std::string& name) const {
  return applySetting("hostnamectl", "set-hostname", name, "hostname");
}

Status OsModule::setTimezone(const std::string& zone) const {
  return applySetting("timedatectl", "set-timezone", zone, "timezone");
}

Result<std::optional<ReconciliationResult>> OsModule::ReconcileToDesiredState(const Value& desired) {
  // Tested here as well, so that asMap below is reached only with a map even if
  // ValidateDesiredState was not called first.
  if (!desired.isMap()) return fail("invalid os configuration type");
  OsConfig want = parseConfig(desired.asMap());
  // The change list starts empty rather than unset, because record appends through it.
  ReconciliationResult result{"os", std::vector<ChangeRecord>{}, true, ""};

  auto record = [&](const std::string& resource, const std::string& from, const std::string& to, const Status& st) {
    ChangeRecord c{"configure", resource, Value(from), Value(to), st.has_value(), ""};
    if (!st) c.ErrorMsg = st.error().message();
    result.ChangesApplied->push_back(std::move(c));
  };

  if (!want.Hostname.empty()) {
    auto host = context_.hostname();
    // An unreadable host name counts as empty; it then differs from any wanted name, so the setter
    // runs.
    std::string current = host ? *host : "";
    if (current != want.Hostname) {
      logf("Changing hostname from {} to {}", current, want.Hostname);
      // The setter runs while the arguments are evaluated, so record receives its outcome. A
      // failure is noted in that record and does not stop the time zone step.
      record("hostname", current, want.Hostname, setHostname(want.Hostname));
    }
  }
  if (!want.Timezone.empty()) {
    std::string current = getCurrentTimezone();
    // The names are compared as plain text: "UTC" and "Etc/UTC" count as different and lead to a
    // change.
    if (current != want.Timezone) {
      logf("Changing timezone from {} to {}", current, want.Timezone);
      record("timezone", current, want.Timezone, setTimezone(want.Timezone));
    }
  }
  return std::optional<ReconciliationResult>(std::move(result));
}

}  // namespace halvora::os
