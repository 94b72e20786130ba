// Shared set-up of the apt module tests: a fake APT root, a journal path in a
// temporary directory and fake package tools first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "modules/apt/apt_module.h"
#include "support/test_support.h"

namespace halvora {

using Calls = std::vector<std::vector<std::string>>;

class AptModuleTest : public ::testing::Test {
 protected:
  AptModuleTest() : frontend_("DEBIAN_FRONTEND") {
    etc_.write("sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    etc_.write("sources.list.d/.keep", "");
    options_.aptRoot = etc_.path();
    options_.journalPath = state_.file("lib/halvora_agent/update_journal.json");
    setInstalled("Listing...\n");
    setAptGet("");
    setPolicy({});
  }

  AptModule module() { return AptModule(options_); }

  // A fake that records its arguments (as FakePrograms::addRecording does)
  // and the DEBIAN_FRONTEND it saw, then runs the shell body.
  void addScripted(const std::string& name, const std::string& body) {
    std::string base = fakes_.dir() + "/" + name;
    fakes_.add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + base + ".calls'; done\n" +
                         "printf -- '--\\n' >> '" + base + ".calls'\n" + "printf '%s\\n' \"${DEBIAN_FRONTEND-unset}\" >> '" +
                         base + ".frontend'\n" + body);
  }

  void setInstalled(const std::string& listing, int status = 0) {
    fakes_.addRecording("apt", listing, status, "\nWARNING: apt does not have a stable CLI interface.\n\n");
  }

  // apt-get succeeds unless a case in `cases` (shell case arms on "$1:$3")
  // says otherwise.
  void setAptGet(const std::string& cases) {
    addScripted("apt-get", "case \"$1:$3\" in\n" + cases + "\nesac\necho \"apt-get $*: done\"\n");
  }

  // apt-cache policy with a candidate per package; other packages are unknown.
  void setPolicy(const std::map<std::string, std::string>& candidates) {
    std::string arms;
    for (const auto& [name, candidate] : candidates) {
      arms += name + ") printf '%s:\\n  Installed: (whatever)\\n  Candidate: %s\\n  Version table:\\n' '" + name +
              "' '" + candidate + "';;\n";
    }
    addScripted("apt-cache", "case \"$2\" in\n" + arms + "*) echo 'N: Unable to locate package' \"$2\"; exit 100;;\nesac\n");
  }

  Calls calls(const std::string& name) const { return fakes_.calls(name); }
  std::vector<std::string> frontends(const std::string& name) const {
    std::vector<std::string> out;
    std::string text;
    try {
      text = testing::readFileOrDie(fakes_.dir() + "/" + name + ".frontend");
    } catch (const std::exception&) {
      return out;
    }
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  testing::TempDir etc_;
  testing::TempDir state_;
  testing::FakePrograms fakes_;
  testing::ScopedEnv frontend_;
  AptOptions options_;
};

}  // namespace halvora
