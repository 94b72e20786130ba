/*
 * Checks how a registry takes in modules, gathers their data and passes commands on to them. Each
 * test fills its own registry with small fake modules, and the rules for duplicates and for
 * modules that cannot run are applied at registration, so they decide what the later calls can
 * see. Commands are looked up by exact module and command name, and each way to fail has its own
 * message. The last test uses the shared instance instead and races threads for its first use.
 */
#include <gtest/gtest.h>

#include <thread>

#include "services/registry/registry.h"
#include "support/captured_output.h"

namespace halvora {
namespace {

// The tag comes back as module data, which lets a test tell two modules with the same name apart.
// An absent command table and an empty one are kept distinct, since the registry answers them with
// different errors.
class FakeModule : public ModuleInterface {
 public:
  FakeModule(std::string name, bool canRun, std::optional<CommandTable> commands, std::string tag = "")
      : name_(std::move(name)), canRun_(canRun), commands_(std::move(commands)), tag_(std::move(tag)) {}
  bool CanRun() override { return canRun_; }
  ValueMap CollectModuleData() override { return {{"tag", Value(tag_)}}; }
  std::optional<CommandTable> GetCommands() override { return commands_; }
  Result<Value> GetCurrentState() override { return Value(); }
  std::string GetName() const override { return name_; }
  Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value&) override {
    return std::optional<ReconciliationResult>();
  }
  Status ValidateDesiredState(const Value&) override { return {}; }

 private:
  std::string name_;
  bool canRun_;
  std::optional<CommandTable> commands_;
  std::string tag_;
};

// One command returns its arguments unchanged, which shows what the registry passed on; the other
// fails with a known text.
CommandTable echoTable() {
  return CommandTable{{"echo", [](const ValueMap& args) -> Result<Value> { return Value(args); }},
                      {"boom", [](const ValueMap&) -> Result<Value> { return fail("boom failed"); }}};
}

TEST(Registry, RegistrationRules) {
  Registry r;
  r.registerModules(std::make_unique<FakeModule>("a", true, echoTable(), "first"));
  r.registerModules(std::make_unique<FakeModule>("hidden", false, echoTable()));
  {
    testing::CapturedOutput out;
    r.registerModules(std::make_unique<FakeModule>("a", true, echoTable(), "second"));
    EXPECT_EQ(out.console(), "Can not read to modules with name: a\n");
  }

  ValueMap data = r.GetModuleData();
  // The two entries are the module "a" and the "modules" list of names that the registry adds
  // itself.
  EXPECT_EQ(data.size(), 2u);
  // The first module keeps its name; the duplicate is dropped with a console message.
  EXPECT_EQ(*data.at("a").findString("tag"), "first");
  EXPECT_EQ(data.at("modules"), Value(ValueList{Value("a")}));
  EXPECT_FALSE(data.contains("hidden"));
  EXPECT_EQ(r.RunCommand("hidden", "echo").error().message(), "module 'hidden' not registered");
}

TEST(Registry, EmptyRegistryStillListsModules) {
  Registry r;
  EXPECT_EQ(r.GetModuleData(), (ValueMap{{"modules", Value(ValueList{})}}));
}

TEST(Registry, RunCommandErrors) {
  Registry r;
  r.registerModules(std::make_unique<FakeModule>("mod", true, echoTable()));
  r.registerModules(std::make_unique<FakeModule>("none", true, std::nullopt));
  r.registerModules(std::make_unique<FakeModule>("empty", true, CommandTable{}));
  EXPECT_EQ(r.RunCommand("Mod", "echo").error().message(), "module 'Mod' not registered");
  EXPECT_EQ(r.RunCommand("none", "x").error().message(), "module 'none' does not provide any commands");
  EXPECT_EQ(r.RunCommand("empty", "x").error().message(), "command 'x' not found in module 'empty'");
  // The trailing space matters: names are not trimmed, just as "Mod" above does not match "mod".
  EXPECT_EQ(r.RunCommand("mod", "echo ").error().message(), "command 'echo ' not found in module 'mod'");
  EXPECT_EQ(r.RunCommand("mod", "boom").error().message(), "boom failed");
  // Left-out arguments reach the command as an empty map.
  EXPECT_EQ(*r.RunCommand("mod", "echo"), Value(ValueMap{}));
  EXPECT_EQ(*r.RunCommand("mod", "echo", {{"k", Value(1)}}), Value(ValueMap{{"k", Value(1)}}));
}

TEST(Registry, SingleInstanceUnderConcurrentFirstUse) {
  std::vector<Registry*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own slot of a vector that is already full size, so the threads share
  // no element and need no lock.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &GetRegistryInstance(); });
  for (auto& t : threads) t.join();
  for (Registry* r : seen) EXPECT_EQ(r, seen[0]);
}

}  // namespace
}  // namespace halvora
