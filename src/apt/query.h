// Questions to the host's package tools (dpkg-query, apt, apt-get), each run
// as a child process without a time limit and without a shell.
//
// Thread-safe: no state; each call waits for its own child.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "apt/package.h"
#include "core/error.h"

namespace halvora::apt {

// What a tool printed together with its failure, if any: callers need the
// output even when the tool failed.
struct ToolOutput {
  std::string output;
  std::optional<Error> error;
};

// Packages known to dpkg whose name matches the pattern ("*" for all). No
// match is an empty list, not an error.
// Error: "running dpkg-query: <failure> - <output>".
[[nodiscard]] Result<std::vector<Package>> Search(const std::string& pattern);

// Refreshes the package index (`apt-get update -q`).
ToolOutput CheckForUpdates();

// Error: "running apt list: <failure>".
[[nodiscard]] Result<std::vector<Package>> ListUpgradable();
[[nodiscard]] Result<std::vector<Package>> ListInstalled();

// `apt-get upgrade -y NAME...` non-interactively; an empty list upgrades
// everything. Only Name is used. A package without a name, or with one that
// apt-get would take for an option, fails before anything runs.
ToolOutput Upgrade(std::span<const Package> packages);

// Whether a name may be handed to apt-get as a package argument: a leading
// "-" would be read as an option, so such names are refused.
bool isSafePackageArgument(const std::string& name);

}  // namespace halvora::apt
