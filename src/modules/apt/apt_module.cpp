/*
 * Connects the host's APT packages and sources to the agent's module interface. CanRun probes
 * whether APT is usable, CollectModuleData reports packages and repositories, and GetCommands
 * offers the upgrade and the listing of upgradable packages. GetCurrentState and
 * ValidateDesiredState serve configuration: one turns the installed versions into a config value,
 * the other checks a wanted one through desiredPackages. Package work goes through the shared
 * tools_ member, while the source files are read from options_.aptRoot.
 */
#include "modules/apt/apt_module.h"

#include <errno.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <vector>

#include "apt/sources.h"
#include "core/fs.h"
#include "core/log.h"

namespace halvora::apt {
namespace {

// Path of target relative to base when it lies below it; the full path
// otherwise.
std::string relativeTo(const std::string& base, const std::string& target) {
  std::string b = cleanPath(base);
  std::string t = cleanPath(target);
  if (t == b) return ".";
  // The root needs its own case: the general test below looks for a "/" after the base, and "/"
  // already ends in one.
  if (b == "/") return t.size() > 1 && t.front() == '/' ? t.substr(1) : target;
  // The "/" test keeps siblings out: with base "/etc/apt", "/etc/apt/sources.list" gives
  // "sources.list", but "/etc/apt2/x" is returned whole.
  if (t.size() > b.size() && t.compare(0, b.size(), b) == 0 && t[b.size()] == '/') return t.substr(b.size() + 1);
  return target;
}

}  // namespace

// context.programs must not be null, as it is dereferenced here.
AptModule::AptModule(const ModuleContext& context, AptOptions options)
    : context_(context),
      options_(std::move(options)),
      journalPath_(joinPath(context_.stateDirectory, kUpdateJournalFile)),
      tools_(*context_.programs) {}

Result<std::unique_ptr<AptModule>> NewAptModule(const ModuleContext& context, AptOptions options) {
  return std::make_unique<AptModule>(context, std::move(options));
}

bool AptModule::CanRun() {
  std::string sources = joinPath(options_.aptRoot, "sources.list");
  struct stat st {};
  // A host whose sources are all in deb822 form has no sources.list, yet APT
  // works there.
  if (::stat(sources.c_str(), &st) != 0) {
    // Saved at once, because isDeb822Only may change errno before the message is built.
    int err = errno;
    if (!(err == ENOENT && apt::isDeb822Only(options_.aptRoot))) {
      consolef("Skipping APT module: {}\n", pathError("stat", sources, err).message());
      return false;
    }
  }
  // A trial run of the search: only its success matters, the matches are not looked at.
  if (auto found = tools_.Search("*"); !found) {
    consolef("Skipping APT module: {}\n", found.error().message());
    return false;
  }
  return true;
}

ValueMap AptModule::CollectModuleData() {
  // The index refresh only makes the upgrade columns current; its failure
  // must not hide the listing.
  (void)tools_.CheckForUpdates();

  auto installed = tools_.ListInstalled();
  if (!installed) {
    consoleLine(installed.error().message());
    return {};
  }
  std::vector<PackageData> packages;
  packages.reserve(installed->size());
  // Filled by position, with Version ahead of Name; swapping two strings here would still compile.
  for (const auto& p : *installed) packages.push_back({p.Version, p.Name, p.NewVersion, p.Automatic});

  auto repos = apt::ParseAPTConfigFolder(options_.aptRoot);
  // Without the repositories the packages already gathered are dropped as well, so a report holds
  // both parts or is empty.
  if (!repos) {
    consoleLine(repos.error().message());
    return {};
  }
  std::vector<RepoData> repoData;
  repoData.reserve(repos->size());
  for (const auto& r : *repos) repoData.push_back({r.URI, relativeTo(options_.aptRoot, r.ConfigFile)});

  return ValueMap{{"packages", toValue(packages)}, {"repos", toValue(repoData)}};
}

std::optional<CommandTable> AptModule::GetCommands() {
  CommandTable table;
  // The keys of args are the package names and their values are ignored. The handlers capture
  // this, so the table must not be used after the module is destroyed.
  table["update"] = [this](const ValueMap& args) -> Result<Value> {
    std::vector<apt::Package> packages;
    for (const auto& [name, ignored] : args) packages.push_back(apt::Package{.Name = name});
    apt::ToolOutput r = tools_.Upgrade(packages);
    if (r.error) return fail(*r.error);
    return Value(std::move(r.output));
  };
  table["listUpdate"] = [this](const ValueMap&) -> Result<Value> {
    auto upgradable = tools_.ListUpgradable();
    if (!upgradable) return fail(upgradable.error());
    ValueMap versions;
    // Keyed by name alone: if a name is listed twice, the later version replaces the earlier.
    for (const auto& p : *upgradable) versions.insert_or_assign(p.Name, Value(p.Version));
    return Value(ValueMap{{"packages", Value(std::move(versions))}});
  };
  return table;
}

Result<std::map<std::string, std::string>> AptModule::getInstalledPackages() const {
  auto installed = tools_.ListInstalled();
  if (!installed) return fail(installed.error());
  std::map<std::string, std::string> versions;
  for (const auto& p : *installed) versions.insert_or_assign(p.Name, p.Version);
  return versions;
}

Result<Value> AptModule::GetCurrentState() {
  auto installed = getInstalledPackages();
  if (!installed) return wrapFail("failed to get installed packages", installed.error());
  AptConfig config;
  config.Packages = std::move(*installed);
  config.AllowUnlisted = true;
  return toValue(config);
}

// Gives an empty map when "packages" is absent or not a map. Entries whose version is not a string
// are left out without an error, so ValidateDesiredState does not see them.
std::map<std::string, std::string> desiredPackages(const ValueMap& config) {
  std::map<std::string, std::string> packages;
  const Value* entry = nullptr;
  if (auto it = config.find("packages"); it != config.end()) entry = &it->second;
  if (entry == nullptr || !entry->isMap()) return packages;
  for (const auto& [name, version] : entry->asMap()) {
    if (version.isString()) packages.emplace(name, version.asString());
  }
  return packages;
}

Status AptModule::ValidateDesiredState(const Value& desired) {
  if (!desired.isMap()) return fail("configuration must be an object");
  // The first character must be a lower-case letter or digit, so "libstdc++6" passes while "-y"
  // and "Foo" are refused.
  static const RE2 namePattern("^[a-z0-9][a-z0-9+.-]*$");
  for (const auto& [name, version] : desiredPackages(desired.asMap())) {
    // The pattern would refuse an empty name too; testing it first gives a message that does not
    // end in nothing.
    if (name.empty()) return fail("empty package name");
    if (!RE2::FullMatch(name, namePattern)) return fail("invalid package name: " + name);
    if (version.empty()) return fail("invalid version for " + name + ": " + version);
  }
  return {};
}

}  // namespace halvora::apt
