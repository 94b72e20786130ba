// Shared set-up of the apt module tests: a fake APT root, a journal path in a
// temporary directory and the package tools answered in memory.
#pragma once

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/fs.h"
#include "modules/apt/apt_module.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora::apt {

using Calls = std::vector<std::vector<std::string>>;

// How apt-get answers one kind of run: `pattern` is a glob over
// "<first argument>:<third argument>" ("install:nosuch*", "update:").
struct AptGetFailure {
  std::string pattern;
  std::string output;
  int status = 100;
};

class AptModuleTest : public ::testing::Test {
 protected:
  AptModuleTest() {
    etc_.write("sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    etc_.write("sources.list.d/.keep", "");
    options_.aptRoot = etc_.path();
    context_.stateDirectory = state_.file("lib/halvora_agent");
    context_.programs = &programs_;
    programs_.answer("dpkg-query", "");  // CanRun asks dpkg for its packages
    setInstalled("Listing...\n");
    setAptGet({});
    setPolicy({});
  }

  AptModule module() { return AptModule(context_, options_); }
  std::string journalPath() const { return joinPath(context_.stateDirectory, kUpdateJournalFile); }

  // `apt list` prints the listing, and the warning apt gives when its output
  // is not a terminal on standard error.
  void setInstalled(const std::string& listing, int status = 0) {
    programs_.answer("apt", listing, status, "\nWARNING: apt does not have a stable CLI interface.\n\n");
  }

  // apt-get succeeds with "apt-get ARGS: done" unless one of the failures
  // matches the run.
  void setAptGet(std::vector<AptGetFailure> failures) {
    programs_.on("apt-get", [failures = std::move(failures)](const Command& c) {
      std::string key = (c.args.size() > 0 ? c.args[0] : "") + ":" + (c.args.size() > 2 ? c.args[2] : "");
      for (const auto& f : failures) {
        if (::fnmatch(f.pattern.c_str(), key.c_str(), 0) == 0) return testing::exitedWith(c, f.status, f.output);
      }
      std::string joined;
      for (const auto& a : c.args) joined += (joined.empty() ? "" : " ") + a;
      return testing::exitedWith(c, 0, "apt-get " + joined + ": done\n");
    });
  }

  // apt-cache policy with a candidate per package; other packages are unknown.
  void setPolicy(const std::map<std::string, std::string>& candidates) {
    programs_.on("apt-cache", [candidates](const Command& c) {
      const std::string name = c.args.size() > 1 ? c.args[1] : "";
      auto it = candidates.find(name);
      if (it == candidates.end()) return testing::exitedWith(c, 100, "N: Unable to locate package " + name + "\n");
      return testing::exitedWith(
          c, 0, name + ":\n  Installed: (whatever)\n  Candidate: " + it->second + "\n  Version table:\n");
    });
  }

  Calls calls(const std::string& name) const { return programs_.argsOf(name); }

  // The DEBIAN_FRONTEND each run of the program was given, "unset" for none.
  std::vector<std::string> frontends(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& env : programs_.envsOf(name)) {
      std::string seen = "unset";
      for (const auto& entry : env) {
        if (entry.starts_with("DEBIAN_FRONTEND=")) seen = entry.substr(entry.find('=') + 1);
      }
      out.push_back(seen);
    }
    return out;
  }

  testing::TempDir etc_;
  testing::TempDir state_;
  testing::FakeProgramRunner programs_;
  ModuleContext context_;
  AptOptions options_;
};

}  // namespace halvora::apt
