/*
 * Builds command lines for the package tools, hands them to the program runner and turns the
 * results into package lists, a version string or an error. The methods go through run, except
 * CheckForUpdates, which fills in its own Command because run has no parameter for the lock wait.
 * Listings pass through Search or listWith into the parsers of listings.h, while Install, Remove
 * and UpdateCache share runAptGet. Upgrade and CheckForUpdates return the output beside the error
 * instead of folding both into one message.
 */
#include "apt/package_tools.h"

#include <cctype>

#include "apt/listings.h"
#include "core/lines.h"
#include "core/text.h"

namespace halvora::apt {
namespace {

// The columns are positional, so their order must stay in step with parseDpkgQueryOutput. The tabs
// and the newline are real characters by the time dpkg-query sees them, while ${...} arrives
// literally because no shell expands it.
constexpr const char* kDpkgQueryFormat =
    "-f=${Package}\t${Architecture}\t${db:Status-Status}\t${Version}\t${Installed-Size}\t${Binary:summary}\n";
constexpr const char* kNonInteractive = "DEBIAN_FRONTEND=noninteractive";

// Splits at runs of whitespace and yields no empty fields: "  Candidate: 1.2" gives "Candidate:"
// and "1.2". The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The casts are needed because isspace is undefined for negative values, which bytes above 127
  // become where char is signed.
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing whitespace leaves i equal to start, and nothing is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool isSafePackageArgument(const std::string& name) { return !name.empty() && name.front() != '-'; }

Result<std::string> parseCandidateVersion(std::string_view policyOutput) {
  // Three outcomes: empty means no usable line was seen, a held failure means the tool reported
  // "(none)", and a held string is the version. Once set, it makes the callback pass over the
  // remaining lines, so the first usable line wins.
  std::optional<Result<std::string>> found;
  forEachLine(policyOutput, [&](std::string_view line) {
    if (found || line.find("Candidate:") == std::string_view::npos) return;
    auto f = fields(line);
    // A "Candidate:" line without a value does not settle the result; the search goes on.
    if (f.size() < 2) return;
    if (f[1] == "(none)") {
      found = fail("no candidate version available");
    } else {
      found = std::string(f[1]);
    }
  });
  if (found) return *found;
  return fail("could not parse candidate version");
}

ProcessResult PackageTools::run(std::string program, std::vector<std::string> args, Command::Capture capture,
                                std::vector<std::string> env) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture = capture;
  c.env = std::move(env);
  return programs_.run(c);
}

// Only standard output is captured, so messages on standard error do not mix with the lines to
// parse. After a failure the output is dropped, even if part of a listing was printed.
Result<std::vector<Package>> PackageTools::listWith(const char* which,
                                                    std::vector<Package> (*parse)(std::string_view)) {
  ProcessResult r = run("apt", {"list", which}, Command::Capture::Stdout);
  if (r.error) return fail(Error::withCause("running apt list: " + r.error->message(), *r.error));
  return parse(r.out);
}

Status PackageTools::runAptGet(std::vector<std::string> args, std::vector<std::string> env, const char* what) {
  ProcessResult r = run("apt-get", std::move(args), Command::Capture::Combined, std::move(env));
  if (r.ok()) return {};
  return fail(
      Error::withCause(std::string(what) + " failed: " + r.error->message() + ", output: " + outputTail(r.out), *r.error));
}

Result<std::vector<Package>> PackageTools::Search(const std::string& pattern) {
  ProcessResult r = run("dpkg-query", {"-W", kDpkgQueryFormat, pattern}, Command::Capture::Combined);
  if (!r.error) return parseDpkgQueryOutput(r.out);
  // dpkg-query also fails when nothing matches, and only its message tells that case apart. The
  // message goes to standard error, hence the combined capture.
  if (r.out.find("no packages found matching") != std::string::npos) return std::vector<Package>{};
  return fail(Error::withCause("running dpkg-query: " + r.error->message() + " - " + outputTail(r.out), *r.error));
}

ToolOutput PackageTools::CheckForUpdates() {
  Command c;
  c.program = "apt-get";
  c.args = {"update", "-q"};
  c.capture = Command::Capture::Combined;
  // Only freshens the upgrade columns of a listing: when another run holds
  // the package locks, the listing goes on without it instead of waiting.
  c.lockWait = std::chrono::milliseconds(0);
  ProcessResult r = programs_.run(c);
  return {std::move(r.out), std::move(r.error)};
}

Result<std::vector<Package>> PackageTools::ListUpgradable() { return listWith("--upgradable", parseUpgradableList); }

Result<std::vector<Package>> PackageTools::ListInstalled() { return listWith("--installed", parseInstalledList); }

ToolOutput PackageTools::Upgrade(std::span<const Package> packages) {
  std::vector<std::string> args{"upgrade", "-y"};
  for (const auto& p : packages) {
    // Names are checked while the arguments are collected, so one bad entry anywhere in the span
    // returns before apt-get starts and no package is upgraded.
    if (p.Name.empty()) return {"", Error("apt.Upgrade: Invalid package with empty Name")};
    if (!isSafePackageArgument(p.Name)) return {"", Error("apt.Upgrade: Invalid package name " + goQuote(p.Name))};
    args.push_back(p.Name);
  }
  ProcessResult r = run("apt-get", std::move(args), Command::Capture::Combined, {kNonInteractive});
  return {std::move(r.out), std::move(r.error)};
}

Status PackageTools::Install(const std::string& name, const std::string& version) {
  // "nginx" with version "1.24" becomes "nginx=1.24"; with "latest" or an empty version it stays
  // "nginx", which leaves the choice to apt-get.
  std::string target = version == "latest" || version.empty() ? name : name + "=" + version;
  return runAptGet({"install", "-y", target}, {kNonInteractive}, "apt install");
}

Status PackageTools::Remove(const std::string& name) {
  return runAptGet({"remove", "-y", name}, {kNonInteractive}, "apt remove");
}

// Unlike CheckForUpdates, this leaves the Command's lockWait at its default and reports a failure
// as a Status.
Status PackageTools::UpdateCache() { return runAptGet({"update"}, {}, "apt update"); }

Result<std::string> PackageTools::CandidateVersion(const std::string& name) {
  ProcessResult r = run("apt-cache", {"policy", name}, Command::Capture::Combined);
  if (!r.ok()) return fail(Error::withCause("apt-cache policy failed: " + r.error->message(), *r.error));
  return parseCandidateVersion(r.out);
}

}  // namespace halvora::apt
