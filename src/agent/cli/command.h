// The command tree and its parser: subcommands, positional arguments, flags
// with long and one-letter forms, generated help, and the parser's error
// reports ("Error: unknown command "x" for "halvora_agent"" with a "Did you
// mean this?" block, then a usage hint).
//
// Not thread-safe: build the tree once on the main thread; later only the
// command pipe's single reader parses with it (after attaching "exit").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace halvora::cli {

struct Invocation {
  std::vector<std::string> args;             // positional arguments
  std::map<std::string, std::string> flags;  // long flag name -> value given
  std::string flag(const std::string& name) const {
    auto it = flags.find(name);
    return it == flags.end() ? "" : it->second;
  }
};

// An action returns the process exit status of its command.
using Action = std::function<int(const Invocation&)>;

struct FlagSpec {
  std::string name;       // long form: --name
  char shorthand = 0;     // one-letter form: -x
  std::string usage;      // help text
  std::string valueType;  // "string" for flags that take a value; empty for a switch ("true" when given)
};

class Command {
 public:
  Command(std::string use, std::string shortText, std::string longText, Action action = nullptr);

  Command& add(std::unique_ptr<Command> child);
  // Detaches nothing; children live as long as the tree.
  Command* child(const std::string& name) const;
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }

  // A flag of this command that its subcommands inherit.
  void addPersistentFlag(FlagSpec flag) { flags_.push_back(std::move(flag)); }
  // A flag of this command alone.
  void addLocalFlag(FlagSpec flag) { localFlags_.push_back(std::move(flag)); }

  const std::string& name() const { return use_; }
  const std::string& shortText() const { return short_; }
  const std::string& longText() const { return long_; }
  const Action& action() const { return action_; }
  void setAction(Action action) { action_ = std::move(action); }
  // "halvora_agent run"
  std::string path() const;
  // Flags of this command (local and persistent) and those inherited from its
  // ancestors.
  std::vector<FlagSpec> flags() const;

 private:
  std::string use_, short_, long_;
  Action action_;
  std::vector<FlagSpec> flags_;       // persistent
  std::vector<FlagSpec> localFlags_;  // this command only
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
};

struct ParseError {
  std::string message;  // the error's text
  bool unknownCommand;  // true: hint "Run '... --help' for usage."; false: the command's usage
  const Command* command;
};

// Help and usage texts.
std::string helpText(const Command& c);
std::string usageText(const Command& c);

// Parses args (after the program name) from `start` and runs the selected
// action. At the root, a positional word that names no subcommand is an
// unknown command. With subcommandsOnly the same holds for any start, and the
// start's own action never runs (the command pipe parses below "daemon"
// without entering service mode again). Returns the exit status: the
// action's, 0 for help, 1 after a parse error (the report is written on
// standard error and the error's text is passed to onError).
int execute(const Command& start, const std::vector<std::string>& args,
            const std::function<void(const std::string&)>& onError, bool subcommandsOnly = false);

}  // namespace halvora::cli
