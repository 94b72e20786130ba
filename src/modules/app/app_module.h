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

#include "core/http/http_transport.h"
#include "core/record.h"
#include "interfaces/module.h"
#include "modules/app/self_replace.h"

namespace halvora::app {

struct AppOptions {
  std::string version;
  std::string build;
  // Fetches the "http" command's URL; must outlive the module. Null: the
  // module creates its own client.
  HttpTransport* http = nullptr;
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
  explicit AppModule(AppOptions options);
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
  [[nodiscard]] Result<HttpTransport*> transport();
  // The executable to replace, refused when a package owns it.
  [[nodiscard]] Result<std::string> replaceableTarget();
  // Checks the finished content and puts it in place of the executable.
  [[nodiscard]] Status installChecked(NewExecutable& content, const std::string* expectedSha256,
                                      const std::string& actualSha256);

  AppOptions options_;
  std::mutex replacing_;  // one replacement at a time
  std::mutex httpMu_;
  std::unique_ptr<HttpTransport> ownHttp_;
};

std::unique_ptr<AppModule> NewAppModule(AppOptions options);

}  // namespace halvora::app
