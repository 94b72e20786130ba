// PackageTools: every call the agent makes to the host's package tools
// (dpkg-query, apt, apt-get, apt-cache), each run as a child process through
// the given program runner, without a time limit and without a shell. The
// listing parsers live in listings.h, the source-list reader in sources.h;
// the apt module (modules/apt) decides what to run and when.
//
// Thread-safe: no state of its own; each call waits for its own child.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apt/package.h"
#include "core/error.h"
#include "core/program_runner.h"

namespace halvora::apt {

// What a tool printed together with its failure, if any: callers need the
// output even when the tool failed.
struct ToolOutput {
  std::string output;
  std::optional<Error> error;
};

class PackageTools {
 public:
  // REQUIRES: programs outlives the tools.
  explicit PackageTools(ProgramRunner& programs) : programs_(programs) {}

  // Packages known to dpkg whose name matches the pattern ("*" for all). No
  // match is an empty list, not an error.
  // Error: "running dpkg-query: <failure> - <output>".
  [[nodiscard]] Result<std::vector<Package>> Search(const std::string& pattern);

  // Refreshes the package index (`apt-get update -q`). Waits for no lock:
  // when the package locks are taken it fails at once.
  ToolOutput CheckForUpdates();

  // Error: "running apt list: <failure>".
  [[nodiscard]] Result<std::vector<Package>> ListUpgradable();
  [[nodiscard]] Result<std::vector<Package>> ListInstalled();

  // `apt-get upgrade -y NAME...` non-interactively; an empty list upgrades
  // everything. Only Name is used. A package without a name, or with one that
  // apt-get would take for an option, fails before anything runs.
  ToolOutput Upgrade(std::span<const Package> packages);

  // `apt-get install -y NAME` ("latest" or empty version) or NAME=VERSION,
  // non-interactively. Error: "apt install failed: <failure>, output: <out>"
  // with the output's last lines (core outputTail).
  [[nodiscard]] Status Install(const std::string& name, const std::string& version);
  // `apt-get remove -y NAME`. Error: "apt remove failed: ...".
  [[nodiscard]] Status Remove(const std::string& name);
  // `apt-get update`. Error: "apt update failed: ...".
  [[nodiscard]] Status UpdateCache();
  // The candidate version `apt-cache policy NAME` reports. Errors:
  // "apt-cache policy failed: <failure>", and those of parseCandidateVersion.
  [[nodiscard]] Result<std::string> CandidateVersion(const std::string& name);

 private:
  ProcessResult run(std::string program, std::vector<std::string> args, Command::Capture capture,
                    std::vector<std::string> env = {});
  [[nodiscard]] Result<std::vector<Package>> listWith(const char* which, std::vector<Package> (*parse)(std::string_view));
  [[nodiscard]] Status runAptGet(std::vector<std::string> args, std::vector<std::string> env, const char* what);

  ProgramRunner& programs_;
};

// The candidate version in `apt-cache policy` output. Errors: "no candidate
// version available" for "(none)", "could not parse candidate version".
[[nodiscard]] Result<std::string> parseCandidateVersion(std::string_view policyOutput);

// Whether a name may be handed to apt-get as a package argument: a leading
// "-" would be read as an option, so such names are refused.
bool isSafePackageArgument(const std::string& name);

}  // namespace halvora::apt
