/*
 * Builds the surroundings of a test and runs programs in them: temporary trees, changed
 * environment variables, fake shell scripts on PATH and child processes with captured output.
 * FakePrograms joins a TempDir with a ScopedEnv; runAgent() prepares environment and ownership,
 * then goes through runCaptured() to spawnTestProgram(). The parent reports setup errors by
 * throwing, the forked child by its exit status. The environment belongs to the whole process, so
 * objects that change the same variable must end in reverse order of creation.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace halvora::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/halvora-test-XXXXXX";
  // mkdtemp() replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::write(const std::string& name, const std::string& content, mode_t mode) const {
  std::string p = file(name);
  fs::create_directories(fs::path(p).parent_path());
  writeFile(p, content, mode);
  return p;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  {
    // The inner block closes the file, and so flushes it, before the mode changes. The separate
    // chmod makes the mode exact: creation alone is subject to the umask and leaves the mode of an
    // existing file as it was.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f << content;
  }
  ::chmod(path.c_str(), mode);
}

void appendToFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  if (!f) throw std::runtime_error("cannot append to " + path);
  f << text;
  // Flushes here because the destructor would drop a write error silently.
  if (!f.flush()) throw std::runtime_error("cannot append to " + path);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // A condition that came true during the last sleep still counts, and a bound of zero still gets
  // one check.
  return condition();
}

std::string readFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Make everything writable first so unreadable fixtures can be removed.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory on the next increment, so the mode must be changed before
    // that. Symbolic links are left out because chmod follows them and would alter a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  // Errors end up in ec instead of being thrown, since ~TempDir() calls this function.
  fs::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copies the old value before the change, as setenv may invalidate the pointer from getenv. had_
  // keeps a variable that was set but empty apart from one that was not set.
  if (const char* o = getenv(name_.c_str())) {
    had_ = true;
    old_ = o;
  }
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* o = getenv(name_.c_str())) {
    had_ = true;
    old_ = o;
  }
  unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

namespace {
std::string currentPath() {
  const char* p = getenv("PATH");
  return p != nullptr ? p : "/usr/bin:/bin";
}

// Wraps s in single quotes, inside which the shell expands nothing. A single quote closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}
}  // namespace

// dir_ is declared before path_, so it exists when PATH is set.
FakePrograms::FakePrograms() : path_("PATH", dir_.path() + ":" + currentPath()) {}

// Members go in reverse order: path_ restores PATH first, then dir_ deletes the scripts.
FakePrograms::~FakePrograms() = default;

void FakePrograms::add(const std::string& name, const std::string& body) {
  dir_.write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

// The output texts go into files that the script prints with cat, so they need no shell quoting.
// Each run appends to the .calls file but overwrites the .env file, which is why only the last
// environment can be read back.
void FakePrograms::addRecording(const std::string& name, const std::string& stdoutText, int status,
                                const std::string& stderrText) {
  std::string calls = dir_.file(name + ".calls");
  std::string env = dir_.file(name + ".env");
  std::string out = dir_.write(name + ".stdout", stdoutText);
  std::string err = dir_.write(name + ".stderr", stderrText);
  add(name, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " + shellQuote(calls) +
                "; done\nprintf -- '--\\n' >> " + shellQuote(calls) + "\nenv > " + shellQuote(env) +
                "\ncat " + shellQuote(out) + "\ncat " + shellQuote(err) + " >&2\nexit " +
                std::to_string(status));
}

// A call counts once its closing "--" is read. The lines a, b, -- give {"a", "b"}; a lone "--"
// gives an empty vector, a call without arguments. If the program never ran there is no file, and
// the result is empty.
std::vector<std::vector<std::string>> FakePrograms::calls(const std::string& name) const {
  std::vector<std::vector<std::string>> result;
  std::ifstream f(dir_.file(name + ".calls"));
  std::vector<std::string> current;
  std::string line;
  while (std::getline(f, line)) {
    if (line == "--") {
      result.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return result;
}

std::string FakePrograms::lastEnvironment(const std::string& name) const {
  std::ifstream f(dir_.file(name + ".env"));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

pid_t spawnTestProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, int uid, int outFd, int errFd, bool ownGroup) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid != 0) return pid;
  // From here on only the child runs. dup2 clears close-on-exec on the copies, so descriptors 1
  // and 2 survive execvp even when the originals are marked to close.
  dup2(outFd, 1);
  dup2(errFd, 2);
  int devnull = open("/dev/null", O_RDONLY);
  dup2(devnull, 0);
  if (ownGroup) setpgid(0, 0);
  // Groups must be dropped before the user: after setuid the process would lack the right to
  // change them.
  if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                   setuid(static_cast<uid_t>(uid)) != 0)) {
    // The child leaves with _exit, because exit would run the parent's exit handlers and static
    // destructors, including the one that deletes the shared stub directory. 125 means the user
    // switch failed, 126 the chdir, 127 the exec.
    _exit(125);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  // putenv keeps the pointer, hence the strdup. Entries apply in order, so the last one for a name
  // wins, and a PATH given here already steers the search of execvp.
  for (const auto& e : env) putenv(strdup(e.c_str()));
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// Reads both pipes through one poll loop, so a child that fills one of them cannot block while the
// parent waits on the other. At the deadline the child gets SIGKILL, output read so far is kept,
// and the status becomes 128 + 9 = 137.
RunOutput runCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& cwd, int timeoutSeconds, int uid) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawnTestProgram(argv, env, cwd, uid, outPipe[1], errPipe[1], false);
  // The parent's write ends must be closed, or read would never report end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  RunOutput r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted poll goes round again with the remaining time computed afresh.
    if (n < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

namespace {
// Package tools for agents under test. On a host with APT the apt module
// would list every installed package at each start and exchange (seconds
// each), and nothing a test starts may change packages.
const std::string& packageToolStubs() {
  static const TempDir dir;  // removed when the test program ends
  // A static initializer runs once, so the stubs are written at the first call and shared by later
  // ones.
  static const bool written = [] {
    dir.write("apt", "#!/bin/sh\necho Listing...\n", 0755);
    dir.write("apt-get", "#!/bin/sh\nexit 0\n", 0755);
    dir.write("apt-cache", "#!/bin/sh\nexit 100\n", 0755);
    dir.write("dpkg-query", "#!/bin/sh\nexit 0\n", 0755);
    return ::chmod(dir.path().c_str(), 0755) == 0;  // the agent may run as another user
  }();
  (void)written;
  return dir.path();
}
}  // namespace

std::vector<std::string> agentTestEnv() {
  // The stubs come before the current PATH, so they also win over programs of the same name from
  // FakePrograms.
  return {"AUTO_INSTALL_CLAMAV=0", "HALVORA_METADATA_URL=http://127.0.0.1:9/", "HALVORA_LOG_JITTER_SECONDS=0",
          "PATH=" + packageToolStubs() + ":" + currentPath()};
}

std::string agentTestConfig(const std::string& serverAddress, const std::string& extraYaml) {
  return "server:\n    address: " + serverAddress +
         "\n    protocol: json\nclamav:\n    enabled: false\nmetrics:\n    enabled: false\n" + extraYaml;
}

void shareWithAgent(const std::string& dir) {
  if (geteuid() != 0) return;
  std::error_code ec;
  ::chown(dir.c_str(), kUnprivilegedUid, kUnprivilegedUid);
  // lchown changes a link itself, not the file it points to.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    ::lchown(it->path().c_str(), kUnprivilegedUid, kUnprivilegedUid);
  }
}

RunOutput runAgent(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env,
                   int timeoutSeconds) {
  std::vector<std::string> argv{HALVORA_AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> fullEnv = agentTestEnv();
  int uid = -1;
  if (geteuid() == 0) {
    shareWithAgent(cwd);
    fullEnv.push_back("HOME=" + cwd);
    uid = kUnprivilegedUid;
  }
  // The caller's entries come last, so they override the defaults and HOME.
  fullEnv.insert(fullEnv.end(), env.begin(), env.end());
  return runCaptured(argv, fullEnv, cwd, timeoutSeconds, uid);
}

}  // namespace halvora::testing
