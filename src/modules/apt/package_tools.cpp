// The module's own package tool calls: apt-get install/remove/update and
// apt-cache policy.
#include <cctype>
#include <vector>

#include "core/process.h"
#include "modules/apt/apt_module.h"

namespace halvora {
namespace {

constexpr const char* kNonInteractive = "DEBIAN_FRONTEND=noninteractive";

// Captures both output streams together because apt-get gives its reasons for failing as text,
// which goes into the error beside the process error, as in "apt install failed: ..., output:
// ...". On success the output is dropped.
Status runAptGet(std::vector<std::string> args, std::vector<std::string> env, const char* what) {
  Command c;
  c.program = "apt-get";
  c.args = std::move(args);
  c.env = std::move(env);
  c.capture = Command::Capture::Combined;
  ProcessResult r = runProcess(c);
  if (r.ok()) return {};
  return fail(Error::withCause(std::string(what) + " failed: " + r.error->message() + ", output: " + r.out, *r.error));
}

// Splits at runs of whitespace and returns views into the line, so the text behind it must outlive
// the result. The casts are needed because isspace is undefined for negative char values.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// For the line "  Candidate: 1.2-3" the fields are "Candidate:" and "1.2-3", so the second one is
// the version. A label with nothing after it does not end the search; the following lines are
// still tried.
Result<std::string> parseCandidateVersion(std::string_view policyOutput) {
  std::string_view rest = policyOutput;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.find("Candidate:") != std::string_view::npos) {
      auto f = fields(line);
      if (f.size() >= 2) {
        if (f[1] == "(none)") return fail("no candidate version available");
        return std::string(f[1]);
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fail("could not parse candidate version");
}

Result<std::string> AptModule::getAPTAvailableVersion(const std::string& name) const {
  Command c;
  c.program = "apt-cache";
  c.args = {"policy", name};
  c.capture = Command::Capture::Combined;
  ProcessResult r = runProcess(c);
  if (!r.ok()) return fail(Error::withCause("apt-cache policy failed: " + r.error->message(), *r.error));
  return parseCandidateVersion(r.out);
}

// An exact version becomes apt's name=version form: "1.2-3" for curl asks for "curl=1.2-3".
// "latest" and the empty text pass the bare name and leave the choice of version to apt.
Status AptModule::installPackage(const std::string& name, const std::string& version) const {
  std::string target = version == "latest" || version.empty() ? name : name + "=" + version;
  return runAptGet({"install", "-y", target}, {kNonInteractive}, "apt install");
}

Status AptModule::removePackage(const std::string& name) const {
  return runAptGet({"remove", "-y", name}, {kNonInteractive}, "apt remove");
}

Status AptModule::updateCache() const { return runAptGet({"update"}, {}, "apt update"); }

}  // namespace halvora
