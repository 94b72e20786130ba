// Helpers shared by the tests: temporary directories, fixture files, fake
// programs first on PATH, scoped environment variables, bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halvora::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents created) and returns its path.
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0644) const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// Appends to a file (created if missing), as a program writing its log does.
void appendToFile(const std::string& path, const std::string& text);
std::string readFileOrDie(const std::string& path);
void removeTree(const std::string& path);

// Checks condition every `step` of real time until it holds (true) or
// `bound` has passed (false, after a last check). For what another thread or
// process does where there is no event to await; code that sleeps on a
// Clock is driven with FakeClock instead. The bound only catches a hang: it
// is no statement about how fast anything is.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = std::chrono::seconds(60),
               std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Sets (or with unset, removes) an environment variable for the lifetime of
// the object. Tests only: the environment is process-wide.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  explicit ScopedEnv(std::string name);  // unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A directory of fake programs placed first on PATH while the object lives.
// Each program is a shell script; record() makes it append its argument
// vector (one argument per line, then "--") to <dir>/<name>.calls.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();

  const std::string& dir() const { return dir_.path(); }
  // Adds a program whose body is the given shell text (after "#!/bin/sh").
  void add(const std::string& name, const std::string& body);
  // Adds a program that records its arguments and environment, prints stdout_text
  // (and stderr_text on standard error) and exits with status.
  void addRecording(const std::string& name, const std::string& stdoutText, int status = 0,
                    const std::string& stderrText = "");
  // The recorded calls of a program: one vector of arguments per call.
  std::vector<std::vector<std::string>> calls(const std::string& name) const;
  // The environment a recording program saw at its last call ("KEY=value" lines).
  std::string lastEnvironment(const std::string& name) const;

 private:
  TempDir dir_;
  ScopedEnv path_;
};

// Runs a program with arguments, optional extra environment and working
// directory; returns its exit status and captured output. Not through the
// agent's runner, so tests of the runner don't depend on it.
struct RunOutput {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};
// Forks and executes argv with standard input from /dev/null, standard
// output and error on the given descriptors, the extra environment, cwd, an
// empty signal mask, and (uid >= 0, as root only) that user and its group.
// With ownGroup the child leads a process group of its own.
pid_t spawnTestProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, int uid, int outFd, int errFd, bool ownGroup);

// uid >= 0 (as root only) runs the program as that user and its group.
RunOutput runCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& cwd = "", int timeoutSeconds = 120, int uid = -1);

// The user tests run the agent as when they run as root: modules that keep
// state under /var/lib as root keep it under HOME instead, so the real host
// is left alone.
inline constexpr int kUnprivilegedUid = 65534;

// The environment every test that starts the agent uses: no automatic ClamAV
// installation, the metadata address on loopback, and apt, apt-get,
// apt-cache and dpkg-query answered by stubs placed first on PATH (an empty
// package list; changes succeed without touching the host).
std::vector<std::string> agentTestEnv();

// A configuration for tests that start the agent: server on loopback (port
// 9 unless given), ClamAV and log shipping off, metrics endpoint off unless
// extra YAML turns it on. extraYaml is appended as further top-level keys.
std::string agentTestConfig(const std::string& serverAddress = "http://127.0.0.1:9",
                            const std::string& extraYaml = "");

// Runs build/halvora_agent with args in cwd (with agentTestEnv() plus env).
// When the tests run as root, the agent runs as kUnprivilegedUid with HOME
// set to cwd, which is handed to that user.
RunOutput runAgent(const std::vector<std::string>& args, const std::string& cwd,
                   const std::vector<std::string>& env = {}, int timeoutSeconds = 120);
// Hands a test directory (and everything in it) to the user the agent runs as.
void shareWithAgent(const std::string& dir);

}  // namespace halvora::testing
