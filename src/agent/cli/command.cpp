/*
 * Finds which command in a tree a command line means, parses its flags and runs its action, or
 * prints help or an error instead. execute walks down from a starting command by the words that
 * name children; parseFlags then splits the rest into flags and positional words, using the flags
 * of the chosen command and its ancestors. The tree is built beforehand with add, which sets the
 * parent links that path and flags climb. Help goes to consoleWrite and ends with 0; reported
 * errors go to stderrWrite and onError and end with 1.
 */
#include "agent/cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "core/log.h"
#include "core/strings.h"
#include "core/text.h"

namespace halvora::cli {

Command::Command(std::string use, std::string shortText, std::string longText, Action action)
    : use_(std::move(use)), short_(std::move(shortText)), long_(std::move(longText)), action_(std::move(action)) {}

// Takes ownership of the child. The returned reference outlives later calls of add, as the list
// holds pointers and the commands do not move. The parent must stay at its address, since children
// keep a plain pointer to it.
Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::child(const std::string& name) const {
  for (const auto& c : children_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

std::string Command::path() const { return parent_ == nullptr ? use_ : parent_->path() + " " + use_; }

// Local flags come first, then the inheritable ones from this command up to the root. findLong and
// findShort take the first match, so the nearest flag wins over one of the same name higher up.
std::vector<FlagSpec> Command::flags() const {
  std::vector<FlagSpec> out = localFlags_;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    out.insert(out.end(), c->flags_.begin(), c->flags_.end());
  }
  return out;
}

namespace {

// Edit distance with two rows instead of a full table: prev[j] is the distance between the
// characters of a handled so far and the first j of b. From stats to status it is 1, for the
// inserted u.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Subcommands close to a mistyped word: within two edits (ignoring case) or
// starting with it.
std::string suggestions(const Command& c, const std::string& typed) {
  std::vector<std::string> found;
  std::string lower = toLower(typed);
  for (const auto& child : c.children()) {
    std::string name = toLower(child->name());
    if (levenshtein(lower, name) <= 2 || name.starts_with(lower)) found.push_back(child->name());
  }
  if (found.empty()) return "";
  std::string s = "\n\nDid you mean this?\n";
  for (const auto& f : found) s += "\t" + f + "\n";
  return s;
}

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::string> flags;
  bool help = false;
};

const FlagSpec* findLong(const std::vector<FlagSpec>& flags, std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSpec* findShort(const std::vector<FlagSpec>& flags, char c) {
  for (const auto& f : flags) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

// Parses flags and positional words for one command.
std::variant<Parsed, std::string> parseFlags(const Command& cmd, const std::vector<std::string>& args) {
  Parsed p;
  std::vector<FlagSpec> flags = cmd.flags();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      p.positional.insert(p.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() >= 3 && a.starts_with("--")) {
      std::string name = a.substr(2);
      std::optional<std::string> value;
      // Splits at the first equals sign, so --set=a=b gives set and a=b. An empty value, as in
      // --set=, still counts as given, and the next word is left alone.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      // Help needs no declared flag. Parsing goes on, so a later bad flag still gives an error
      // instead of help.
      if (name == "help") {
        p.help = true;
        continue;
      }
      const FlagSpec* f = findLong(flags, name);
      if (f == nullptr) return "unknown flag: --" + name;
      // A flag without a value type is a switch: it never takes the next word, and only
      // --name=value sets it to something other than true.
      if (!value && f->valueType.empty()) value = "true";
      if (!value) {
        if (i + 1 >= args.size()) return "flag needs an argument: --" + name;
        value = args[++i];
      }
      p.flags[f->name] = *value;
      continue;
    }
    if (a.size() >= 2 && a[0] == '-' && a[1] != '-') {
      // Short switches may be joined, and the first flag that takes a value ends the group. With v
      // a switch and o taking a value, -vofile, -vo=file and -vo file all give v true and o file.
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (c == 'h') {
          p.help = true;
          continue;
        }
        const FlagSpec* f = findShort(flags, c);
        if (f == nullptr) return fmt::format("unknown shorthand flag: '{}' in {}", c, a);
        if (f->valueType.empty()) {
          p.flags[f->name] = "true";
          continue;
        }
        std::string value;
        if (k + 1 < a.size()) {
          value = a.substr(k + 1);
          if (value[0] == '=') value = value.substr(1);
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return fmt::format("flag needs an argument: '{}' in {}", c, a);
        }
        p.flags[f->name] = value;
        break;
      }
      continue;
    }
    p.positional.push_back(a);
  }
  return p;
}

std::string flagUsages(const std::vector<FlagSpec>& flags, const std::string& commandName) {
  struct Line {
    std::string left, usage;
  };
  std::vector<Line> lines{{"  -h, --help", "help for " + commandName}};
  for (const auto& f : flags) {
    std::string left = f.shorthand != 0 ? fmt::format("  -{}, --{}", f.shorthand, f.name) : "      --" + f.name;
    if (!f.valueType.empty()) left += " " + f.valueType;
    lines.push_back({left, f.usage});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    auto key = [](const std::string& l) { return l.substr(l.find("--") + 2); };
    return key(a.left) < key(b.left);
  });
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.left.size());
  std::string out;
  for (const auto& l : lines) out += l.left + std::string(width - l.left.size() + 3, ' ') + l.usage + "\n";
  return out;
}

}  // namespace

std::string usageText(const Command& c) {
  std::string out = "Usage:";
  if (c.action()) out += "\n  " + c.path() + " [flags]";
  if (!c.children().empty()) out += "\n  " + c.path() + " [command]";
  if (!c.children().empty()) {
    std::vector<const Command*> cmds;
    for (const auto& ch : c.children()) cmds.push_back(ch.get());
    std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
    size_t pad = 11;
    for (auto* ch : cmds) pad = std::max(pad, ch->name().size());
    out += "\n\nAvailable Commands:";
    bool helpListed = false;
    for (auto* ch : cmds) {
      // help is not a child but handled in execute, so the root's list slips it in at its sorted
      // place, or after the loop if no name sorts behind it.
      if (!helpListed && ch->name() > "help" && c.parent() == nullptr) {
        out += fmt::format("\n  {:<{}} {}", "help", pad, "Help about any command");
        helpListed = true;
      }
      out += fmt::format("\n  {:<{}} {}", ch->name(), pad, ch->shortText());
    }
    if (!helpListed && c.parent() == nullptr) out += fmt::format("\n  {:<{}} {}", "help", pad, "Help about any command");
  }
  std::vector<FlagSpec> own = c.flags();
  out += "\n\nFlags:\n" + flagUsages(own, c.name());
  // Drops the newline that ends the flag list; the return adds one back, after the closing hint if
  // there is one.
  out.pop_back();
  if (!c.children().empty()) {
    out += "\n\nUse \"" + c.path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string helpText(const Command& c) {
  std::string text = c.longText().empty() ? c.shortText() : c.longText();
  return text + "\n\n" + usageText(c);
}

int execute(const Command& start, const std::vector<std::string>& args,
            const std::function<void(const std::string&)>& onError, bool subcommandsOnly) {
  // The first word that is not a flag selects a subcommand, as deep as the
  // words go.
  const Command* cmd = &start;
  std::vector<std::string> rest = args;
  for (;;) {
    // Flag values are not told apart here: in --file x run, the word x is tried as a subcommand
    // and, if unknown, stops the descent.
    auto it = std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return a.empty() || a[0] != '-'; });
    if (it == rest.end()) break;
    if (cmd == &start && *it == "help" && cmd->parent() == nullptr) {
      // help [command ...]
      const Command* target = cmd;
      for (auto w = it + 1; w != rest.end(); ++w) {
        const Command* next = target->child(*w);
        if (next == nullptr) {
          consoleWrite(fmt::format("Unknown help topic [`{}`]\n", *w) + usageText(*cmd));
          return 0;
        }
        target = next;
      }
      consoleWrite(helpText(*target));
      return 0;
    }
    const Command* next = cmd->child(*it);
    // The word stays in rest and becomes a positional argument, or a flag's value, for the command
    // reached so far.
    if (next == nullptr) break;
    cmd = next;
    // Only the subcommand word goes; flags written before it stay and are parsed for the deeper
    // command, which knows its ancestors' inheritable flags.
    rest.erase(it);
  }

  auto report = [&](const std::string& message, bool unknownCommand, const Command& at) {
    std::string text = "Error: " + message + "\n";
    if (unknownCommand) text += "Run '" + at.path() + " --help' for usage.\n";
    else text += usageText(at) + "\n";
    stderrWrite(text);
    onError(message);
    return 1;
  };

  auto parsed = parseFlags(*cmd, rest);
  if (auto* err = std::get_if<std::string>(&parsed)) return report(*err, false, *cmd);
  Parsed& p = std::get<Parsed>(parsed);
  if (p.help) {
    consoleWrite(helpText(*cmd));
    return 0;
  }
  // Stray words are an error at the root, or at the start command if subcommandsOnly is set;
  // elsewhere they reach the action. Help was dealt with above, so it wins over a stray word.
  if (cmd == &start && (cmd->parent() == nullptr || subcommandsOnly)) {
    if (!p.positional.empty()) {
      const std::string& word = p.positional.front();
      return report(fmt::format("unknown command {} for {}{}", goQuote(word), goQuote(cmd->path()),
                                suggestions(*cmd, word)),
                    true, *cmd);
    }
    if (subcommandsOnly) return report("no command given", true, *cmd);
  }
  // A command that only groups others answers with its help, which counts as success.
  if (!cmd->action()) {
    consoleWrite(helpText(*cmd));
    return 0;
  }
  return cmd->action()(Invocation{p.positional, p.flags});
}

}  // namespace halvora::cli
