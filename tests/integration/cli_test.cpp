// The command line on the real binary.
#include <gtest/gtest.h>

#include <regex>

#include "core/fs.h"
#include "core/json.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::runAgent;
using testing::TempDir;

// Gives a run of the binary a directory of its own, with the test configuration already written.
// The tests hand its path to runAgent() and judge the exit status, stdout and stderr that come
// back, so no run sees files another test left. Tests that need a different configuration, or
// none, use TempDir directly.
struct AgentDir {
  TempDir dir;
  AgentDir() { dir.write("halvora_agent.yaml", testing::agentTestConfig()); }
};

// The surplus words after the subcommand must be ignored and not reported as an error.
TEST(CommandLineBinary, InfoPrintsOneJsonLine) {
  AgentDir a;
  auto r = runAgent({"info", "ignored", "words"}, a.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Modules that cannot run may say why on the console first; the data is
  // the last line.
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.back(), '\n');
  // Searching back from size - 2 skips the final newline. With "x\n{}\n" (5 characters) the search
  // starts at 3, finds the newline at 1, and the line starts at 2. If there is no earlier newline,
  // npos + 1 wraps to 0 and the whole output is taken.
  std::string line = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  auto v = parseJson(line);
  ASSERT_TRUE(v) << r.out;
  const Value* os = v->find("os");
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(*os->findString("platform"), "linux");
  EXPECT_NE(os->findString("hostname"), nullptr);
  EXPECT_NE(os->findString("os"), nullptr);
  EXPECT_NE(os->findString("release"), nullptr);
  const Value* modules = v->find("modules");
  ASSERT_TRUE(modules != nullptr && modules->isList());
  for (const auto& m : modules->asList()) EXPECT_NE(v->find(m.asString()), nullptr) << m.asString();
  // The extra one is the "modules" member itself. Together with the loop above this rules out a
  // section whose module is not listed: two modules must give exactly three members.
  EXPECT_EQ(modules->asList().size() + 1, v->asMap().size());
}

TEST(CommandLineBinary, RunPrintsYamlAndAnEmptyLine) {
  AgentDir a;
  auto r = runAgent({"run", "os", "command1"}, a.dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Either the result is the whole output, or console lines come before it; the leading newline in
  // the first form makes sure that it starts a line.
  EXPECT_TRUE(r.out.ends_with("\nExecuted command1\n\n") || r.out == "Executed command1\n\n") << r.out;
  // The empty properties text is logged as a line with only the time stamp.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \n)"))) << r.err;
}

// Each case stops at a different point: looking up the module, looking up the command, reading the
// properties, counting the arguments, or parsing the command line. All must end with status 1 and
// a message on stderr.
TEST(CommandLineBinary, FailuresExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{"run", "nosuch", "cmd"}, "module 'nosuch' not registered\n"},
      {{"run", "os", "nosuch"}, "command 'nosuch' not found in module 'os'\n"},
      {{"run", "os", "command1", "-p", "- a\n- b"},
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into a mapping\n"},
      {{"run", "os"}, "run needs a module name and a command name, got 1 argument(s)\n"},
      {{"bogus"}, "unknown command \"bogus\" for \"halvora_agent\"\n"},
      {{"exit"}, "unknown command \"exit\" for \"halvora_agent\"\n"},
      {{"run", "--nope"}, "unknown flag: --nope\n"},
  };
  for (const auto& c : cases) {
    AgentDir a;
    auto r = runAgent(c.args, a.dir.path());
    EXPECT_EQ(r.status, 1) << c.logged;
    // Only searched for, since stderr may hold other log lines too.
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    // A refused command must not have run, which matters for the properties case, where module and
    // command do exist.
    EXPECT_EQ(r.out.find("Executed"), std::string::npos);
  }
}

TEST(CommandLineBinary, VersionFlag) {
  // Built from the same macros as the program, so a new version number needs no edit here.
  const std::string want = std::string("halvora_agent version ") + HALVORA_VERSION + " (build " + HALVORA_BUILD + ")\n";
  for (const auto& flag : {"--version", "-v"}) {
    TempDir empty;  // no configuration: the version needs none
    auto r = runAgent({flag}, empty.path());
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, want) << flag;
    EXPECT_EQ(r.err, "") << flag << ": nothing is loaded or logged";
    // The run must not create a configuration file where it found none.
    EXPECT_FALSE(pathExists(empty.file("halvora_agent.yaml")));
  }
  // After a subcommand it is an unknown flag, as before.
  AgentDir a;
  auto r = runAgent({"info", "--version"}, a.dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown flag: --version\n"), std::string::npos) << r.err;
}

// Unlike --version, --help goes through the normal start, so the load message appears on stderr
// while the help text goes to stdout.
TEST(CommandLineBinary, HelpStillLoadsConfigurationAndModules) {
  AgentDir a;
  auto r = runAgent({"--help"}, a.dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Load config from '" + a.dir.path() + "/halvora_agent.yaml'"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("A tessik support monitoring and compliance agent with desired state management"),
            std::string::npos);
  EXPECT_NE(r.out.find("Run application as daemon"), std::string::npos);
  EXPECT_NE(r.out.find("  -v, --version   version for halvora_agent\n"), std::string::npos) << r.out;
}

// The last line of `info`: its JSON.
Value infoJson(const testing::RunOutput& r) {
  // EXPECT and not ASSERT, because the fatal form can only be used in functions that return void.
  EXPECT_EQ(r.status, 0) << r.err;
  // Below two characters, size() - 2 would wrap round to a huge position.
  if (r.out.size() < 2) return Value();
  auto v = parseJson(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  EXPECT_TRUE(v) << r.out;
  return v ? *v : Value();
}

// The filewatch section decides the watched trees, the baseline file, the
// added exclusions and whether the module exists at all.
TEST(CommandLineBinary, FilewatchSectionTakesEffect) {
  TempDir dir;
  const std::string watched = dir.file("watched");
  // Lies outside the watched tree, so writing the baselines does not itself show up as a change.
  // The test does not create the fw directory; the agent has to.
  const std::string state = dir.file("fw/baselines.json");
  dir.write("watched/a.txt", "a\n");
  dir.write("halvora_agent.yaml", testing::agentTestConfig("http://127.0.0.1:9",
                                                           "filewatch:\n    paths:\n        - " + watched +
                                                               "\n    state_file: " + state +
                                                               "\n    exclude_patterns:\n        - '*.conf'\n"));
  // The first run records the baselines that the second one compares with, so the new files must
  // be written between the two.
  Value first = infoJson(runAgent({"info"}, dir.path()));
  const Value* fw = first.find("filewatch");
  ASSERT_NE(fw, nullptr) << "enabled by default";
  EXPECT_EQ(fw->find("monitored_paths")->asList(), Value::strings({watched}).asList());
  ASSERT_TRUE(pathExists(state)) << "the baselines go to the configured file";
  EXPECT_NE(testing::readFileOrDie(state).find("\"" + watched + "\""), std::string::npos);

  // One file for each outcome: excluded by the configured pattern, excluded by the built-in list,
  // and reported. The second shows that configured patterns add to the list and do not replace it.
  dir.write("watched/new.conf", "excluded by the section\n");
  dir.write("watched/new.tmp", "excluded by the built-in list\n");
  dir.write("watched/new.txt", "watched\n");
  Value second = infoJson(runAgent({"info"}, dir.path()));
  fw = second.find("filewatch");
  ASSERT_NE(fw, nullptr);
  std::vector<std::string> changed;
  for (const Value& f : fw->find("changed_files")->asList()) changed.push_back(f.asString());
  // The directory is reported along with the new file, but added_count stays 1 because only the
  // file is new.
  EXPECT_EQ(changed, (std::vector<std::string>{watched, watched + "/new.txt"}));
  EXPECT_EQ(fw->find("added_count")->asInt(), 1);

  // The path stays configured, so only `enabled: false` can account for the missing module.
  dir.write("halvora_agent.yaml",
            testing::agentTestConfig("http://127.0.0.1:9", "filewatch:\n    enabled: false\n    paths:\n        - " +
                                                               watched + "\n"));
  Value off = infoJson(runAgent({"info"}, dir.path()));
  EXPECT_EQ(off.find("filewatch"), nullptr);
  for (const Value& m : off.find("modules")->asList()) EXPECT_NE(m.asString(), "filewatch");
}

TEST(CommandLineBinary, PropertiesTextIsLoggedAsGiven) {
  AgentDir a;
  auto r = runAgent({"run", "os", "command1", "-p", "a: 1"}, a.dir.path());
  EXPECT_EQ(r.status, 0);
  // The leading space ties the match to the end of the log line's time stamp, and the newline
  // shows that nothing was added after the text.
  EXPECT_NE(r.err.find(" a: 1\n"), std::string::npos) << "the properties text is logged as given";
}

}  // namespace
}  // namespace halvora
