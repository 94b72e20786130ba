/*
 * Checks how the command line picks a command, reads flags and prints help and errors. Most tests
 * run a Fixture, whose recording actions replace real work: exec parses the words, and the test
 * then looks at the exit status, the captured text and which action ran with what invocation. One
 * test uses the agent's real command tree instead, to check its version flag.
 */
#include <gtest/gtest.h>

#include "agent/cli/command.h"
#include "agent/cli/command_tree.h"
#include "support/captured_output.h"

namespace halvora::cli {
namespace {

// A small tree like the agent's, recording what ran.
struct Fixture {
  std::unique_ptr<Command> root;
  // Points into the tree owned by root; serves as the start command in the subcommands-only test.
  Command* daemon = nullptr;
  std::vector<std::string> ran;
  Invocation last;

  Fixture() {
    // The actions keep a pointer to this fixture, so it must not be copied or moved once built.
    // They return 0, which leaves status 1 to mean a parse error.
    auto record = [this](const std::string& name) {
      return [this, name](const Invocation& inv) {
        ran.push_back(name);
        last = inv;
        return 0;
      };
    };
    root = std::make_unique<Command>("halvora_agent", "short", "long text", record("root"));
    root->add(std::make_unique<Command>("register", "Handle", "Handle long", record("register")));
    root->add(std::make_unique<Command>("info", "Handle", "Handle long", record("info")));
    Command& run = root->add(std::make_unique<Command>("run", "Handle", "Handle long", record("run")));
    run.addPersistentFlag(FlagSpec{"properties", 'p', "Add properties to run", "string"});
    daemon = &root->add(std::make_unique<Command>("daemon", "Run application as daemon", "Run", record("daemon")));
  }

  // Runs one command line from start, or from root when start is null. err and out are overwritten
  // by each call, so a test can reuse one string, but ran and last carry over between calls.
  int exec(const std::vector<std::string>& args, std::string* err = nullptr, std::string* out = nullptr,
           bool subcommandsOnly = false, const Command* start = nullptr) {
    std::vector<std::string> logged;
    halvora::testing::CapturedOutput captured;
    int rc = execute(start != nullptr ? *start : *root, args, [&](const std::string& e) { logged.push_back(e); },
                     subcommandsOnly);
    if (err != nullptr) *err = captured.log();
    if (out != nullptr) *out = captured.console();
    if (rc == 1) {
      EXPECT_EQ(logged.size(), 1u) << "a parse error is logged once";
    }
    return rc;
  }
};

TEST(CommandLine, SelectsSubcommandsAndPassesArguments) {
  Fixture f;
  EXPECT_EQ(f.exec({}), 0);
  EXPECT_EQ(f.ran.back(), "root");
  EXPECT_EQ(f.exec({"info", "extra", "words"}), 0);
  EXPECT_EQ(f.ran.back(), "info");
  // The subcommand's own name is not among its arguments.
  EXPECT_EQ(f.last.args, (std::vector<std::string>{"extra", "words"}));
  EXPECT_EQ(f.exec({"run", "os", "command1"}), 0);
  EXPECT_EQ(f.last.args, (std::vector<std::string>{"os", "command1"}));
  // A flag that was not given reads as an empty string.
  EXPECT_EQ(f.last.flag("properties"), "");
}

// The value may be the next word, glued to the letter, or follow an equals sign that is dropped,
// and the flag may stand before, between or after the arguments. A next word is taken as the value
// even when it begins with a dash, as with "-dash".
TEST(CommandLine, PropertiesFlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string value;
  } cases[] = {
      {{"run", "os", "command1", "-p", "a: 1"}, "a: 1"},
      {{"run", "-pa: 2", "os", "command1"}, "a: 2"},
      {{"run", "os", "-p=a: 3", "command1"}, "a: 3"},
      {{"run", "--properties", "a: 4", "os", "command1"}, "a: 4"},
      {{"run", "os", "command1", "--properties=a: 5"}, "a: 5"},
      {{"run", "os", "command1", "-p", "-dash"}, "-dash"},
      {{"run", "os", "--", "-p"}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.exec(c.args), 0);
    EXPECT_EQ(f.last.flag("properties"), c.value);
    // Only the case with "--" has no value: what follows the marker is an argument, so "-p" ends
    // up in args.
    if (c.value.empty()) {
      EXPECT_EQ(f.last.args, (std::vector<std::string>{"os", "-p"}));
    } else {
      EXPECT_EQ(f.last.args, (std::vector<std::string>{"os", "command1"}));
    }
  }
}

TEST(CommandLine, UnknownCommandReportAndSuggestion) {
  Fixture f;
  std::string err;
  // One missing letter is close enough to "register" to be suggested; "nothinglike" below gets no
  // suggestion.
  EXPECT_EQ(f.exec({"regster"}, &err), 1);
  EXPECT_EQ(err,
            "Error: unknown command \"regster\" for \"halvora_agent\"\n\nDid you mean this?\n\tregister\n\n"
            "Run 'halvora_agent --help' for usage.\n");
  EXPECT_EQ(f.exec({"nothinglike"}, &err), 1);
  EXPECT_EQ(err, "Error: unknown command \"nothinglike\" for \"halvora_agent\"\nRun 'halvora_agent --help' for usage.\n");
  EXPECT_EQ(f.exec({"exit"}, &err), 1) << "exit exists only under daemon in service mode";
  EXPECT_TRUE(f.ran.empty());
}

// The last case shows that the persistent flag of "run" is unknown to its sibling "info".
TEST(CommandLine, FlagErrorsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"run", "--foo"}, "unknown flag: --foo"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "-p"}, "flag needs an argument: 'p' in -p"},
      {{"run", "--properties"}, "flag needs an argument: --properties"},
      {{"info", "-p", "x"}, "unknown shorthand flag: 'p' in -p"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string err;
    EXPECT_EQ(f.exec(c.args, &err), 1);
    // Only the start is compared, since the usage text that follows differs by command.
    EXPECT_TRUE(err.starts_with("Error: " + c.message + "\nUsage:\n")) << err;
    EXPECT_TRUE(f.ran.empty());
  }
}

TEST(CommandLine, HelpIsPrintedWithoutRunning) {
  Fixture f;
  std::string out;
  EXPECT_EQ(f.exec({"--help"}, nullptr, &out), 0);
  EXPECT_TRUE(out.starts_with("long text\n\nUsage:\n  halvora_agent [flags]\n  halvora_agent [command]\n")) << out;
  EXPECT_NE(out.find("  help        Help about any command\n"), std::string::npos);
  EXPECT_EQ(f.exec({"run", "-h"}, nullptr, &out), 0);
  EXPECT_NE(out.find("  -p, --properties string   Add properties to run\n"), std::string::npos) << out;
  EXPECT_EQ(f.exec({"help", "run"}, nullptr, &out), 0);
  EXPECT_TRUE(out.starts_with("Handle long\n")) << out;
  // Covers all three calls above: neither the flag forms nor the help command ran an action.
  EXPECT_TRUE(f.ran.empty());
}

// A local switch: given without a value, listed in its command's help only,
// unknown to the subcommands.
TEST(CommandLine, LocalSwitchBelongsToItsCommandAlone) {
  // Serves the help checks at the end; each case builds its own g, so g.ran holds that case's run
  // alone.
  Fixture f;
  f.root->addLocalFlag(FlagSpec{"version", 'v', "version for halvora_agent", ""});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string ran;
    std::string flag;
  } cases[] = {
      {{"--version"}, 0, "root", "true"},
      {{"-v"}, 0, "root", "true"},
      {{"--version=false"}, 0, "root", "false"},
      {{"info", "--version"}, 1, "", ""},
      {{"run", "-v"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    Fixture g;
    g.root->addLocalFlag(FlagSpec{"version", 'v', "version for halvora_agent", ""});
    EXPECT_EQ(g.exec(c.args), c.status) << c.args[0];
    EXPECT_EQ(g.ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran}) << c.args[0];
    // The failing cases reach no action, so there is no invocation to look at. "--version=false"
    // does run root, with the text "false" as the flag's value.
    if (!c.flag.empty()) {
      EXPECT_EQ(g.last.flag("version"), c.flag);
    }
  }
  std::string out;
  EXPECT_EQ(f.exec({"--help"}, nullptr, &out), 0);
  EXPECT_NE(out.find("  -h, --help      help for halvora_agent\n  -v, --version   version for halvora_agent\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(f.exec({"run", "--help"}, nullptr, &out), 0);
  EXPECT_EQ(out.find("--version"), std::string::npos) << out;
}

// The scopes end one capture before the next begins, so the second holds the version output alone
// and can be compared in full.
TEST(CommandTree, HelpListsTheVersionFlag) {
  auto root = buildCommandTree();
  std::string out;
  {
    halvora::testing::CapturedOutput captured;
    EXPECT_EQ(execute(*root, {"--help"}, [](const std::string&) {}), 0);
    out = captured.console();
  }
  EXPECT_NE(out.find("Flags:\n  -h, --help      help for halvora_agent\n  -v, --version   version for halvora_agent\n"),
            std::string::npos)
      << out;
  {
    halvora::testing::CapturedOutput captured;
    EXPECT_EQ(execute(*root, {"--version"}, [](const std::string&) {}), 0);
    EXPECT_EQ(captured.console(),
              std::string("halvora_agent version ") + HALVORA_VERSION + " (build " + HALVORA_BUILD + ")\n");
  }
}

// Starting at daemon, the words name its children directly. With subcommandsOnly set, an empty
// line is an error instead of running daemon's own action.
TEST(CommandLine, SubcommandsOnlyNeverRunsTheStartAction) {
  Fixture f;
  f.daemon->add(std::make_unique<Command>("exit", "Handle", "Handle long", [&](const Invocation&) {
    f.ran.push_back("exit");
    return 0;
  }));
  std::string err;
  EXPECT_EQ(f.exec({"exit"}, nullptr, nullptr, true, f.daemon), 0);
  EXPECT_EQ(f.ran, std::vector<std::string>{"exit"});
  EXPECT_EQ(f.exec({"status"}, &err, nullptr, true, f.daemon), 1);
  // The message names the full path from the root, although parsing started at daemon.
  EXPECT_TRUE(err.starts_with("Error: unknown command \"status\" for \"halvora_agent daemon\"")) << err;
  EXPECT_EQ(f.exec({}, &err, nullptr, true, f.daemon), 1);
  // Still the single entry from the first call, so neither failing line ran anything.
  EXPECT_EQ(f.ran, std::vector<std::string>{"exit"});
}

}  // namespace
}  // namespace halvora::cli
