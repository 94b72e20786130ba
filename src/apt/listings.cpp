/*
 * Parses three kinds of package listing into Package records: tab-separated dpkg-query rows by
 * column, and the two apt list forms by regular expression. Each parser walks the lines and skips
 * those that do not fit, so headings and noise cause no error. The intermediate pieces are views
 * into the caller's text, and the records are filled from them before the parser returns.
 */
#include "apt/listings.h"

#include <charconv>
#include <string>

#include "core/lines.h"
#include "core/strings.h"

namespace halvora::apt {
namespace {

// The tag block is optional and the end is not anchored, so text after the matched part is
// ignored.
constexpr std::string_view kInstalledPattern =
    R"(^(?P<release>[^ ]+) (?P<version>[^ ]+) (?P<arch>[^ ]+) ?(\[(?P<tags>[^\[\]]*)\])?)";
// At least three words with single spaces between them are needed, so "Listing... Done" does not
// match.
constexpr std::string_view kUpgradablePattern = R"(^([^ ]+) ([^ ]+) ([^ ]+)( \[upgradable from: [^\[\]]*\])?)";

RegexHolder& installedHolder() {
  static RegexHolder holder;
  return holder;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  forEachLine(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// std::from_chars takes no leading plus, so "+12" is stripped to give 12, while "+-5" is left
// alone and gives 0. Empty text, trailing characters as in "12kB" and overflow also give 0.
int64_t decimalOrZero(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A named group's text; a group that did not take part is empty.
std::string_view group(const std::vector<re2::StringPiece>& groups, const RE2& re, const std::string& name) {
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(name);
  if (it == names.end()) return {};
  const auto& g = groups[static_cast<size_t>(it->second)];
  return std::string_view(g.data(), g.size());
}

}  // namespace

const RE2& RegexHolder::listRegex() {
  // The pattern is compiled on first use; callers arriving meanwhile wait for it.
  std::call_once(once_, [this] { listRegex_ = std::make_unique<RE2>(kInstalledPattern); });
  return *listRegex_;
}

std::vector<Package> parseDpkgQueryOutput(std::string_view output) {
  std::vector<Package> packages;
  for (std::string_view line : linesOf(output)) {
    auto cols = split(line, '\t');
    // Column 5 is the highest index read below, so a shorter row must be skipped here.
    if (cols.size() < 6) continue;
    Package p;
    p.Name = cols[0];
    p.Architecture = cols[1];
    p.Installed = true;
    p.Version = cols[3];
    p.InstalledSizeKB = decimalOrZero(cols[4]);
    p.ShortDescription = cols[5];
    packages.push_back(std::move(p));
  }
  return packages;
}

std::vector<Package> parseUpgradableList(std::string_view output) {
  static const RE2 re(kUpgradablePattern);
  std::vector<Package> packages;
  re2::StringPiece name, version, arch;
  for (std::string_view line : linesOf(output)) {
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re, &name, &version, &arch)) continue;
    std::string_view n(name.data(), name.size());
    Package p;
    // The name ends at the first slash; without one, find gives npos and the whole word is taken.
    p.Name = n.substr(0, n.find('/'));
    p.Version = std::string(version.data(), version.size());
    p.Architecture = std::string(arch.data(), arch.size());
    p.Installed = true;
    packages.push_back(std::move(p));
  }
  return packages;
}

std::vector<Package> parseInstalledList(std::string_view output) {
  const RE2& re = installedHolder().listRegex();
  // One more than the capturing groups, because entry 0 is the whole match. The pattern has five
  // groups, so six entries.
  const size_t groups = static_cast<size_t>(re.NumberOfCapturingGroups()) + 1;
  std::vector<re2::StringPiece> match(groups);
  std::vector<Package> packages;
  for (std::string_view line : linesOf(output)) {
    re2::StringPiece text(line.data(), line.size());
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, match.data(), static_cast<int>(groups))) continue;
    Package p;
    auto release = split(group(match, re, "release"), '/');
    p.Name = release[0];
    // "bash/jammy,now" gives the name bash and the branches jammy and now. Without exactly one
    // slash, Branch stays empty.
    if (release.size() == 2) {
      for (std::string_view b : split(release[1], ',')) p.Branch.emplace_back(b);
    }
    p.Version = group(match, re, "version");
    p.Architecture = group(match, re, "arch");
    std::string_view tags = group(match, re, "tags");
    // Tags are compared as they stand, without trimming, and unknown ones are ignored.
    for (std::string_view tag : split(tags, ',')) {
      constexpr std::string_view kTo = "upgradable to: ";
      constexpr std::string_view kFrom = "upgradable from: ";
      if (tag == "installed") {
        p.Installed = true;
      } else if (tag == "automatic") {
        p.Automatic = true;
      } else if (tag.starts_with(kTo)) {
        p.NewVersion = tag.substr(kTo.size());
      } else if (tag.starts_with(kFrom)) {
        // Here the version column holds the newer version, so it must be moved out before the
        // older one replaces it: "1.1" with "upgradable from: 1.0" ends as Version 1.0 and
        // NewVersion 1.1.
        p.NewVersion = std::move(p.Version);
        p.Version = tag.substr(kFrom.size());
      }
    }
    packages.push_back(std::move(p));
  }
  return packages;
}

}  // namespace halvora::apt
