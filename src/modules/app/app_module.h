// The "app" module: the agent itself. Reports its version and build, notes a
// requested version in a reconciliation (changing nothing), and replaces its
// own executable file from a URL ("http") or a local file ("file"); the new
// program runs from the next start.
//
// Downloaded code is never installed unchecked: the URL must be https (the
// certificate verified against the system's store), or the arguments must
// carry the content's "sha256", which is verified whenever given. Every new
// executable must be an ELF program for this machine and at most
// maxExecutableBytes long; a download has an overall time limit. A refusal
// leaves the executable and its directory as they were, and no failure ends
// the process. An executable that an installed Debian package lists is not
// replaced at all: the package manager would put its own file back, so such
// a host is updated through the apt module's desired state.
//
// Thread safety: every operation may be called from any thread; replacements
// take turns, within the process and with other processes replacing the
// same file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/record.h"
#include "interfaces/module.h"
#include "interfaces/module_context.h"
#include "modules/app/self_replace.h"

namespace halvora::app {

// The agent's own build and executable, and the limits of a replacement.
// The "http" command fetches through the context's HTTP transport.
struct AppOptions {
  std::string version;
  std::string build;
  // The executable to replace, as resolved once at start (see
  // executableAtStart); unset, the commands fail.
  std::function<Result<std::string>()> executablePath = {};
  // The package database that says whether a package owns the executable.
  std::string dpkgAdminDir = "/var/lib/dpkg";
  RenameFn rename = systemRename;
  // How long a replacement waits for another one of the same file.
  std::chrono::milliseconds lockWait = std::chrono::seconds(10);
  uint64_t maxExecutableBytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds downloadTimeout = std::chrono::minutes(5);
};

// The module's state record.
struct AppConfig {
  std::string Version;
};
HALVORA_RECORD(AppConfig, field("Version", &AppConfig::Version, "version").omitEmpty())

class AppModule : public ModuleInterface {
 public:
  // REQUIRES: context.http is set.
  AppModule(const ModuleContext& context, AppOptions options);
  ~AppModule() override;

  bool CanRun() override { return true; }
  ValueMap CollectModuleData() override;
  std::optional<CommandTable> GetCommands() override;
  [[nodiscard]] Result<Value> GetCurrentState() override;
  std::string GetName() const override { return "app"; }
  [[nodiscard]] Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override;
  [[nodiscard]] Status ValidateDesiredState(const Value& desired) override;

  // The commands, "OK" after the executable was replaced.
  [[nodiscard]] Result<Value> fromHttp(const ValueMap& args);
  [[nodiscard]] Result<Value> fromFile(const ValueMap& args);

 private:
  // The executable to replace, refused when a package owns it.
  [[nodiscard]] Result<std::string> replaceableTarget();
  // Checks the finished content and puts it in place of the executable.
  [[nodiscard]] Status installChecked(NewExecutable& content, const std::string* expectedSha256,
                                      const std::string& actualSha256);

  ModuleContext context_;
  AppOptions options_;
  std::mutex replacing_;  // one replacement at a time
};

// Fails when the context has no HTTP transport.
[[nodiscard]] Result<std::unique_ptr<AppModule>> NewAppModule(const ModuleContext& context, AppOptions options);

}  // namespace halvora::app
