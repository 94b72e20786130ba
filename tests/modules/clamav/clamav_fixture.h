// Shared set-up of the clamav module tests: every program answered in
// memory, the host paths in a temporary directory, the metrics recorders
// and background starts captured.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/fs.h"
#include "modules/clamav/clamav_module.h"
#include "modules/fake_metrics.h"
#include "modules/clamav/scan_command.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora::clamav {

using Calls = std::vector<std::vector<std::string>>;

// One captured metrics call. The defaulted comparison lets tests compare whole vectors of these.
struct Recorded {
  std::string hostID, hostname, name, scanType;  // name: the status of a scan, the threat of a threat
  bool operator==(const Recorded&) const = default;
};

// Gives each test a module whose programs, clock, metrics and paths belong to the fixture.
// context_ and options_ hold pointers to members here, so a module must not be used after its test
// ends. Settings are changed on section_, options_ or context_ before module() is called, while
// program answers can also be changed afterwards.
class ClamAVTest : public ::testing::Test {
 protected:
  ClamAVTest() : clock_(TimePoint::fromUnix(1'700'000'000, 0, 3600)) {
    // Creates the database directory; the file's name keeps it from counting as a signature file.
    host_.write("db/.keep", "");
    context_.programs = &programs_;
    context_.clock = &clock_;
    context_.monotonic = &clock_;
    context_.hostname = []() -> Result<std::string> { return std::string("host-a"); };
    context_.metrics = &metrics_;
    metrics_.clamavScan = [this](const std::string& id, const std::string& host, const std::string& type,
                                 const std::string& status) {
      // The recorders and the accessors below share mu_, so calls may also come from another
      // thread. The status goes into name and the type last, the reverse of the argument order.
      std::lock_guard l(mu_);
      scans_.push_back({id, host, status, type});
    };
    metrics_.clamavThreat = [this](const std::string& id, const std::string& host, const std::string& threat,
                                   const std::string& type) {
      std::lock_guard l(mu_);
      threats_.push_back({id, host, threat, type});
    };
    // Notes the command line and reports success without starting anything. The callback is
    // dropped, so a test never sees a background command finish.
    options_.startBackground = [this](const Command& c, std::function<void(const Error&)>) -> Status {
      std::lock_guard l(mu_);
      started_.push_back(withProgram(c));
      return {};
    };
    // Put in front of the standard program locations: /usr/sbin/clamd is looked for at
    // root/usr/sbin/clamd in the temporary directory.
    options_.fallbackRoot = host_.file("root");
    options_.container.dockerEnvFile = host_.write("dockerenv", "");  // a container unless a test says otherwise
    // file() only names a path, so the cgroup file and init.d do not exist until a test writes
    // them.
    options_.container.cgroupFile = host_.file("cgroup");
    options_.initDir = host_.file("init.d");
    options_.clamavDirs = {host_.file("lib/clamav"), host_.file("run/clamav")};
    // The configuration file's defaults, the database in the fixture.
    section_ = defaultClamAVConfig();
    section_.DatabasePath = host_.file("db");
    // A pointer to the member, so a test can assign section_ and then build a new module.
    options_.section = &section_;
    // Exit status 1 without output is how pgrep says that no process matches.
    programs_.answer("pgrep", "", 1);
  }

  ClamAVModule module() { return ClamAVModule(context_, options_); }

  // clamscan, clamd and freshclam on the search path; clamscan prints the
  // version and database information given.
  void installTools(const std::string& version = "ClamAV 1.0.7/27500/Mon Dec 16 09:30:00 2024\n",
                    const std::string& databaseInfo = "") {
    // A later call replaces these answers. An empty databaseInfo plays a scanner that does not
    // know --database-info and exits with 2; other arguments succeed without output.
    programs_.on("clamscan", [version, databaseInfo](const Command& c) {
      if (c.args == std::vector<std::string>{"--version"}) return testing::exitedWith(c, 0, version);
      if (c.args == std::vector<std::string>{"--database-info"}) {
        if (databaseInfo.empty()) return testing::exitedWith(c, 2, "", "ERROR: unrecognized option\n");
        return testing::exitedWith(c, 0, databaseInfo);
      }
      return testing::exitedWith(c, 0, "");
    });
    programs_.answer("clamd", "");
    programs_.answer("freshclam", "");
  }

  // systemctl answering is-active and is-enabled for every service.
  void setServices(const std::string& active, const std::string& enabled, int otherStatus = 0) {
    // Captures copies, as the handler runs after this function has returned. The exit status
    // follows the word, 3 for anything but "active" and 1 for anything but "enabled"; otherStatus
    // applies to the remaining subcommands, such as a start.
    programs_.on("systemctl", [=](const Command& c) {
      if (!c.args.empty() && c.args[0] == "is-active") return testing::exitedWith(c, active == "active" ? 0 : 3, active + "\n");
      if (!c.args.empty() && c.args[0] == "is-enabled") return testing::exitedWith(c, enabled == "enabled" ? 0 : 1, enabled + "\n");
      return testing::exitedWith(c, otherStatus, "");
    });
  }

  Calls calls(const std::string& name) const { return programs_.argsOf(name); }
  // Returns a copy made under the lock, as scans and threats do, so the caller can read it without
  // holding mu_.
  std::vector<std::string> started() {
    std::lock_guard l(mu_);
    return started_;
  }
  std::vector<Recorded> scans() {
    std::lock_guard l(mu_);
    return scans_;
  }
  std::vector<Recorded> threats() {
    std::lock_guard l(mu_);
    return threats_;
  }
  // The messages of the log.
  std::vector<std::string> logMessages() const { return output_.logMessages(); }
  // Compares whole messages; part of a line is not enough.
  bool logged(const std::string& message) const {
    for (const auto& m : output_.logMessages()) {
      if (m == message) return true;
    }
    return false;
  }

  // Joins with single blanks and no quoting, so an argument that contains a blank looks like two.
  static std::string withProgram(const Command& c) {
    std::string s = c.program;
    for (const auto& a : c.args) s += " " + a;
    return s;
  }

  // Declared first so that it is constructed before the other members and destroyed after them.
  testing::CapturedOutput output_;
  testing::TempDir host_;
  testing::FakeClock clock_;
  testing::FakeProgramRunner programs_;
  testing::FakeMetrics metrics_;
  ModuleContext context_;
  ClamAVConfig section_;
  ClamAVOptions options_;
  std::mutex mu_;
  std::vector<Recorded> scans_, threats_;
  std::vector<std::string> started_;
};

}  // namespace halvora::clamav
