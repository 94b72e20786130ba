/*
 * Drives the ClamAV installer and service manager against scripted programs and checks the command
 * lines, result maps and error texts that come out. A test scripts the tools it wants present,
 * calls the installer or the services object, then reads back the calls recorded for each program.
 * A failed install yields both a map and an error whose texts can differ, so tests look at both.
 * The service tests cover three ways to start a daemon: systemctl, an init script, or a child
 * process. The last two tests use startInBackground itself, which looks programs up on PATH and
 * runs them.
 */
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "clamav_fixture.h"

namespace halvora::clamav {
namespace {

using ClamAVInstallTest = ClamAVTest;

// A missing key and a value that is not a string both become "<absent>", so a wrong map shows up
// as a readable mismatch instead of ending the test.
std::string text(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  return it != m.end() && it->second.isString() ? it->second.asString() : "<absent>";
}

TEST_F(ClamAVInstallTest, WithoutAPackageManagerTheInstallFails) {
  auto r = module().installer().installClamAV();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "unsupported package manager");
  EXPECT_EQ(text(r.map, "error"), "Unsupported package manager");
  EXPECT_TRUE(r.map.at("timestamp").isTime());
  // Exactly two entries: when no install command could be chosen, the map has neither "success"
  // nor "output".
  EXPECT_EQ(r.map.size(), 2u);

  // The command table passes on the error alone; a caller going this way does not get the map.
  auto m = module();
  auto commands = m.GetCommands();
  auto viaCommand = commands->at("install")({});
  ASSERT_FALSE(viaCommand.has_value());
  EXPECT_EQ(viaCommand.error().message(), "unsupported package manager");
}

TEST_F(ClamAVInstallTest, FailingPackageListUpdateStopsBeforeInstalling) {
  // Only "update" fails. "install" would succeed, so its absence from the recorded calls shows
  // that the installer stopped by itself.
  programs_.on("apt-get", [](const Command& c) { return testing::exitedWith(c, c.args[0] == "update" ? 100 : 0, ""); });
  auto r = module().installer().installClamAV();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "exit status 100");
  EXPECT_EQ(text(r.map, "error"), "Failed to update package lists: exit status 100");
  EXPECT_EQ(calls("apt-get"), (Calls{{"update"}}));
  EXPECT_TRUE(calls("useradd").empty());
}

TEST_F(ClamAVInstallTest, FailuresCarryTheEndOfTheToolsOutput) {
  const std::string lockHeld = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 7 (apt-get)\n";
  programs_.on("apt-get", [&](const Command& c) {
    return testing::exitedWith(c, c.args[0] == "update" ? 100 : 0, c.args[0] == "update" ? lockHeld : "");
  });
  auto r = module().installer().installClamAV();
  ASSERT_TRUE(r.error.has_value());
  // The two texts part here: the error appends what the tool printed, while the map's "error"
  // entry ends at the exit status.
  EXPECT_EQ(r.error->message(), "exit status 100, output: " + lockHeld);
  EXPECT_EQ(text(r.map, "error"), "Failed to update package lists: exit status 100");
  EXPECT_EQ(calls("apt-get"), (Calls{{"update"}}));

  std::string longOutput;
  for (int i = 1; i <= 100; ++i) longOutput += "line " + std::to_string(i) + "\n";
  // This replaces the script above, so "update" now succeeds and the failure comes from "install".
  programs_.on("apt-get", [&](const Command& c) {
    return testing::exitedWith(c, c.args[0] == "install" ? 100 : 0, c.args[0] == "install" ? longOutput : "");
  });
  r = module().installer().installClamAV();
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->message().starts_with("exit status 100, output: ...\nline 81\n")) << r.error->message();
  EXPECT_TRUE(r.error->message().ends_with("line 100\n"));
  EXPECT_EQ(text(r.map, "output"), longOutput);  // the result keeps all of it

  // Both subcommands print the same text but only "start" fails, so the error has to name the step
  // that broke.
  programs_.on("systemctl", [](const Command& c) {
    return testing::exitedWith(c, c.args[0] == "start" ? 1 : 0, "Job for clamav-daemon.service failed.\n");
  });
  auto s = module().services().enableAndStartService("clamav-daemon");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to start clamav-daemon: exit status 1, output: Job for clamav-daemon.service failed.\n");
}

// Walks the whole apt path: package lists, packages, user, directories, ownership, services. Calls
// are recorded per program, so the order is checked within one tool and not between tools.
TEST_F(ClamAVInstallTest, AptInstallPreparesUserDirectoriesAndServices) {
  programs_.answer("apt-get", "Setting up clamav\n", 0, "debconf: warning\n");
  programs_.answer("id", "", 1);  // no clamav user yet
  programs_.answer("useradd", "");
  programs_.answer("chown", "", 1);  // only warned about
  setServices("inactive", "disabled");

  auto r = module().installer().installClamAV();
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  // The install captures both streams together, so the text from standard error follows standard
  // output in one string.
  EXPECT_EQ(text(r.map, "output"), "Setting up clamav\ndebconf: warning\n");
  EXPECT_EQ(r.map.at("success"), Value(true));
  EXPECT_FALSE(r.map.contains("error"));

  EXPECT_EQ(calls("apt-get"),
            (Calls{{"update"}, {"install", "-y", "clamav", "clamav-daemon", "clamav-freshclam", "cpulimit"}}));
  // Call 0 is the update and call 1 the install. Only the install has a time limit, 600 seconds;
  // the update runs without one.
  auto install = programs_.calls("apt-get")[1];
  EXPECT_EQ(install.capture, Command::Capture::Combined);
  ASSERT_TRUE(install.timeout.has_value());
  EXPECT_EQ(*install.timeout, std::chrono::seconds(600));
  EXPECT_FALSE(programs_.calls("apt-get")[0].timeout.has_value());

  EXPECT_EQ(calls("useradd"), (Calls{{"--system", "--home", "/var/lib/clamav", "--shell", "/usr/sbin/nologin",
                                      "--user-group", "clamav"}}));
  // A failing chown costs one warning per directory. The directories must exist all the same, and
  // the install still counts as a success.
  for (const auto& dir : options_.clamavDirs) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(logged("Warning: failed to set ownership for " + dir + ": exit status 1"));
  }
  EXPECT_EQ(calls("chown"), (Calls{{"-R", "clamav:clamav", options_.clamavDirs[0]},
                                   {"-R", "clamav:clamav", options_.clamavDirs[1]}}));
  // Each service is enabled before it is started, and the scanner daemon comes before the updater.
  EXPECT_EQ(calls("systemctl"), (Calls{{"enable", "clamav-daemon"},
                                       {"start", "clamav-daemon"},
                                       {"enable", "clamav-freshclam"},
                                       {"start", "clamav-freshclam"}}));
}

TEST_F(ClamAVInstallTest, FailedPackageInstallReportsOutputAndError) {
  programs_.on("apt-get", [](const Command& c) {
    return testing::exitedWith(c, c.args[0] == "update" ? 0 : 100, "E: Unable to locate package\n");
  });
  auto r = module().installer().installClamAV();
  ASSERT_TRUE(r.error.has_value());
  // A failed install puts the bare status here, without the "Failed to update package lists"
  // prefix of the earlier step; the tool's text goes into "output".
  EXPECT_EQ(text(r.map, "error"), "exit status 100");
  EXPECT_EQ(text(r.map, "output"), "E: Unable to locate package\n");
  EXPECT_EQ(r.map.at("success"), Value(false));
  // The user lookup belongs to the steps after the packages, so no call to id means user setup was
  // not reached.
  EXPECT_TRUE(calls("id").empty());
}

TEST_F(ClamAVInstallTest, YumInstallGoesOnWhenTheExtraRepositoryFails) {
  // The last argument tells the two yum calls apart: the repository call ends in "epel-release"
  // and fails, the package call ends in "cpulimit" and succeeds.
  programs_.on("yum", [](const Command& c) {
    return testing::exitedWith(c, c.args.back() == "epel-release" ? 1 : 0, "");
  });
  programs_.answer("id", "998\n");  // the user exists
  auto r = module().installer().installClamAV();
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(logged("Warning: Failed to install EPEL repository: exit status 1"));
  EXPECT_EQ(calls("yum"), (Calls{{"install", "-y", "epel-release"},
                                 {"install", "-y", "clamav", "clamav-daemon", "clamav-update", "cpulimit"}}));
  // id answered with status 0, which is enough to skip creating the user.
  EXPECT_TRUE(calls("useradd").empty());
  // Neither systemctl nor init scripts: the daemons run as children.
  EXPECT_EQ(started(), (std::vector<std::string>{"clamd", "freshclam -d"}));
}

TEST_F(ClamAVInstallTest, ServiceFailuresAreReportedWithTheirTexts) {
  auto m = module();
  // The scripted systemctl prints nothing, so the expected text ends at the status with no ",
  // output:" part.
  programs_.on("systemctl", [](const Command& c) { return testing::exitedWith(c, c.args[0] == "enable" ? 1 : 0, ""); });
  auto s = m.services().enableAndStartService("clamav-daemon");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to enable clamav-daemon: exit status 1");

  // "enable" passes now and "start" fails with 5. The same module object picks up the new script
  // on its next call.
  programs_.on("systemctl", [](const Command& c) { return testing::exitedWith(c, c.args[0] == "start" ? 5 : 0, ""); });
  s = m.services().enableAndStartService("clamav-daemon");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to start clamav-daemon: exit status 5");
}

TEST_F(ClamAVInstallTest, InitScriptsAreRegisteredAndStarted) {
  auto m = module();
  // With no systemctl scripted, this file on the fake host is what leads the service manager to
  // the init script.
  host_.write("init.d/clamav-daemon", "", 0755);
  // A failed registration is only logged; the script is started regardless.
  programs_.answer("update-rc.d", "", 1);
  programs_.on("clamav-daemon", [](const Command& c) { return testing::exitedWith(c, 1, "starting", " failed\n"); });
  auto s = m.services().enableAndStartService("clamav-daemon");
  ASSERT_FALSE(s.has_value());
  // The script's two streams, "starting" and " failed\n", are joined. The separator is ": " here,
  // where the systemctl errors use ", output: ".
  EXPECT_EQ(s.error().message(),
            "failed to start clamav-daemon using init script: exit status 1: starting failed\n");
  EXPECT_TRUE(logged("Warning: failed to register clamav-daemon with update-rc.d: exit status 1"));
  EXPECT_EQ(calls("update-rc.d"), (Calls{{"clamav-daemon", "defaults"}}));
  ASSERT_EQ(programs_.calls("clamav-daemon").size(), 1u);
  // The fake is scripted under its bare name, but the command must carry the full path of the init
  // script.
  EXPECT_EQ(programs_.calls("clamav-daemon")[0].program, host_.file("init.d/clamav-daemon"));
  EXPECT_EQ(calls("clamav-daemon"), (Calls{{"start"}}));
  // A failing init script is final: the service manager does not go on to start the daemon as a
  // child.
  EXPECT_TRUE(started().empty());

  // This name has no init script and no child process form, so no way to start it is left.
  auto other = m.services().enableAndStartService("other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "no known method to manage service other");
}

TEST_F(ClamAVInstallTest, StartFailuresAreWrapped) {
  // The failure comes back as the return value, at once. The callback is for a child that ends
  // later and is not called here.
  options_.startBackground = [](const Command& c, std::function<void(const Error&)>) -> Status {
    return fail("exec: \"" + c.program + "\": executable file not found in $PATH");
  };
  auto m = module();
  auto s = m.services().enableAndStartService("clamav-daemon");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to start clamd: exec: \"clamd\": executable file not found in $PATH");
  s = m.services().enableAndStartService("clamav-freshclam");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to start freshclam daemon: exec: \"freshclam\": executable file not found in $PATH");
}

// The production starter with fake daemons on PATH: the agent does not wait
// for them, and a failing one is logged when it ends.
TEST_F(ClamAVInstallTest, DaemonChildrenRunWithoutWaitingAndFailuresAreLogged) {
  testing::FakePrograms fakes;
  const std::string marker = host_.file("clamd.ran");
  // The sleep keeps this fake alive past the start call, and the exit code 3 must then turn up in
  // the log.
  fakes.add("clamd", "echo \"$@\" > '" + marker + "'; sleep 0.2; exit 3\n");
  // The shell sends itself SIGTERM, so this child ends by a signal and not with an exit status.
  fakes.add("freshclam", "echo \"$@\" > '" + marker + ".fresh'; kill -TERM $$\n");
  options_.startBackground = &startInBackground;
  auto m = module();

  // Both starts succeed although both children fail later; from then on a failure shows only in
  // the log.
  ASSERT_TRUE(m.services().startClamdProcess().has_value());
  ASSERT_TRUE(m.services().startFreshclamDaemon().has_value());
  EXPECT_TRUE(output_.waitForLog("clamd exited: exit status 3"));
  EXPECT_TRUE(output_.waitForLog("freshclam exited: signal: terminated"));
  // Each fake writes its arguments before it ends, so the files are complete once the exits are
  // logged. A lone newline means clamd got no arguments; freshclam got "-d".
  EXPECT_EQ(testing::readFileOrDie(marker), "\n");
  EXPECT_EQ(testing::readFileOrDie(marker + ".fresh"), "-d\n");
}

TEST_F(ClamAVInstallTest, DaemonThatCannotBeFoundFailsToStart) {
  testing::TempDir empty;
  // The directory is empty, so the lookup fails and the error comes from the start call itself,
  // not through the callback.
  testing::ScopedEnv path("PATH", empty.path());
  Command clamd;
  clamd.program = "clamd";
  auto s = startInBackground(clamd, [](const Error&) {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "exec: \"clamd\": executable file not found in $PATH");
}

}  // namespace
}  // namespace halvora::clamav
