/*
 * Runs dpkg-query, apt and apt-get as free functions over runProcess, with a local run helper that
 * fills in the Command. Search and the two listings feed the captured text to the parsers of
 * listings.h and return either packages or an error. CheckForUpdates and Upgrade return the raw
 * output together with the error, so the caller sees both.
 */
#include "apt/query.h"

#include "apt/listings.h"
#include "core/process.h"
#include "core/text.h"

namespace halvora::apt {
namespace {

// parseDpkgQueryOutput reads these columns by position, so a change in order or number has to be
// made there too.
constexpr const char* kDpkgQueryFormat =
    "-f=${Package}\t${Architecture}\t${db:Status-Status}\t${Version}\t${Installed-Size}\t${Binary:summary}\n";

ProcessResult run(std::string program, std::vector<std::string> args, Command::Capture capture,
                  std::vector<std::string> env = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture = capture;
  c.env = std::move(env);
  return runProcess(c);
}

Result<std::vector<Package>> listWith(const char* which, std::vector<Package> (*parse)(std::string_view)) {
  ProcessResult r = run("apt", {"list", which}, Command::Capture::Stdout);
  // A failed run yields no packages, even if some lines were already printed.
  if (r.error) return fail(Error::withCause("running apt list: " + r.error->message(), *r.error));
  return parse(r.out);
}

}  // namespace

bool isSafePackageArgument(const std::string& name) { return !name.empty() && name.front() != '-'; }

Result<std::vector<Package>> Search(const std::string& pattern) {
  ProcessResult r = run("dpkg-query", {"-W", kDpkgQueryFormat, pattern}, Command::Capture::Combined);
  if (!r.error) return parseDpkgQueryOutput(r.out);
  // No match is a failure to dpkg-query, so its message, caught by the combined capture, decides
  // between an empty list and an error.
  if (r.out.find("no packages found matching") != std::string::npos) return std::vector<Package>{};
  return fail(Error::withCause("running dpkg-query: " + r.error->message() + " - " + r.out, *r.error));
}

ToolOutput CheckForUpdates() {
  ProcessResult r = run("apt-get", {"update", "-q"}, Command::Capture::Combined);
  return {std::move(r.out), std::move(r.error)};
}

Result<std::vector<Package>> ListUpgradable() { return listWith("--upgradable", parseUpgradableList); }

Result<std::vector<Package>> ListInstalled() { return listWith("--installed", parseInstalledList); }

ToolOutput Upgrade(std::span<const Package> packages) {
  std::vector<std::string> args{"upgrade", "-y"};
  for (const auto& p : packages) {
    if (p.Name.empty()) return {"", Error("apt.Upgrade: Invalid package with empty Name")};
    // Returning from inside the loop means that a single refused name stops the whole upgrade
    // before apt-get is started.
    if (!isSafePackageArgument(p.Name)) return {"", Error("apt.Upgrade: Invalid package name " + goQuote(p.Name))};
    args.push_back(p.Name);
  }
  ProcessResult r = run("apt-get", std::move(args), Command::Capture::Combined, {"DEBIAN_FRONTEND=noninteractive"});
  return {std::move(r.out), std::move(r.error)};
}

}  // namespace halvora::apt
