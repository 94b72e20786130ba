// The production set of modules: which modules the agent offers, in which
// order, and with what they are built.
#pragma once

#include <string>

#include "services/registry/registry.h"

namespace halvora {

// What the build stamps into the agent; the app module reports it. With the
// executable's path as resolved at start (empty: unknown), which the app
// module replaces.
struct BuildInfo {
  std::string version;
  std::string build;
  std::string executable;
};

// Constructs every module in the fixed order (os, apt, app, openstack, pci,
// filewatch when its section enables it, clamav, and logs when log shipping
// is enabled), offers each to the registry, which keeps those that can run,
// and loads the configuration (before the filewatch module, which is built
// from its section).
// REQUIRES: called once, before other threads start.
void LoadModules(Registry& registry, const BuildInfo& build);

}  // namespace halvora
