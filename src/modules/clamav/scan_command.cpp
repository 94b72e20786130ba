#include "modules/clamav/scan_command.h"

#include "core/fs.h"

namespace halvora::clamav {

std::string escapeRegex(std::string_view text) {
  static constexpr std::string_view kMeta = R"(\.+*?()|[]{}^$)";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (kMeta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> exclusionPattern(std::string_view path) {
  std::string clean = cleanPath(path);
  if (clean == ".") return std::nullopt;
  std::string pattern = "^";
  pattern += escapeRegex(clean);
  pattern += "(/|$)";
  return pattern;
}

std::vector<std::string> scanArguments(const std::vector<std::string>& excludes,
                                       const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"--no-summary", "--infected", "--recursive", "--max-filesize=50M"};
  for (const auto& e : excludes) {
    auto pattern = exclusionPattern(e);
    if (!pattern) continue;
    args.push_back("--exclude=" + *pattern);
    args.push_back("--exclude-dir=" + *pattern);
  }
  for (const auto& p : paths) {
    // A path that reads as an option would change what the scanner does
    // (remove or move files); "./" keeps it naming the same file.
    args.push_back(p.starts_with("-") ? "./" + p : p);
  }
  return args;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += R"('\'')";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string throttledShellLine(const std::vector<std::string>& args) {
  std::string line = "(clamscan";
  for (const auto& a : args) {
    line += ' ';
    line += shellQuote(a);
  }
  line += R"( & pid=$!; cpulimit -p "$pid" -l 20; wait "$pid"; exit $?))";
  return line;
}

}  // namespace halvora::clamav
