// Scan rate of the filewatch scanner against `find <tree> -printf '%T@\n'`,
// both over the same tree of 100,000 entries with a warm cache. Prints the
// median wall-clock and CPU (user + system) time of each and the ratios
// find / scanner (above 1: the scanner is faster). The walk is bound by system
// calls; on a busy machine the CPU figure is the steadier of the two.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/filewatch/tree_scanner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using halvora::filewatch::PathState;
using halvora::filewatch::TreeScanner;

constexpr int kTopDirs = 100;
constexpr int kSubDirs = 10;
constexpr int kEntries = 100000;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// root, 100 directories of 10 sub-directories each, and files spread over the
// sub-directories up to 100,000 entries in all.
void buildTree(const std::string& root) {
  std::vector<std::string> leaves;
  for (int i = 0; i < kTopDirs; ++i) {
    std::string top = root + "/dir" + std::to_string(i);
    check(::mkdir(top.c_str(), 0755) == 0, "mkdir " + top);
    for (int j = 0; j < kSubDirs; ++j) {
      std::string sub = top + "/sub" + std::to_string(j);
      check(::mkdir(sub.c_str(), 0755) == 0, "mkdir " + sub);
      leaves.push_back(sub);
    }
  }
  // The root and all directories count as entries too: 100,000 - 1 - 100 - 1,000 leaves 98,899
  // files.
  const int files = kEntries - 1 - kTopDirs - kTopDirs * kSubDirs;
  for (int k = 0; k < files; ++k) {
    char name[64];
    // Every fiftieth file, from k = 0 on, ends in .tmp and so matches a pattern main gives the
    // scanner.
    std::snprintf(name, sizeof name, "/file-%05d%s", k, k % 50 == 0 ? ".tmp" : ".conf");
    // Files are dealt out in turn over the 1,000 leaves: file 1,234 lands in leaf 234, and each
    // leaf gets 98 or 99.
    std::string path = leaves[static_cast<size_t>(k) % leaves.size()] + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    check(fd >= 0, "create " + path);
    ::close(fd);
  }
}

// FTW_DEPTH visits a directory after its contents, which remove needs because it fails on a
// directory that is not empty. FTW_PHYS keeps the walk from following symbolic links.
void removeTree(const std::string& root) {
  ::nftw(
      root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 64,
      FTW_DEPTH | FTW_PHYS);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

double cpuSeconds(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers all threads of this process but not its children, so the find runs do not add
// to the scanner's figure.
double selfCpuSeconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return cpuSeconds(ru);
}

// Runs find as a child and takes its CPU time from wait4, which reports on that one process. The
// wall time spans process start to exit, so it includes launching find.
Timing timeFind(const std::string& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"find", root, "-printf", "%T@\n"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn; the null
  // pointer ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  check(posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ) == 0, "spawn find");
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Timing t{secondsSince(start), cpuSeconds(ru)};
  posix_spawn_file_actions_destroy(&actions);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "find failed");
  return t;
}

// Takes a copy because it sorts. The vector must hold at least one value; with an even count the
// upper of the two middle values is taken, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/halvora-bench-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  check(::mkdtemp(buf.data()) != nullptr, "mkdtemp");
  const std::string root = buf.data();
  int rc = 0;
  try {
    buildTree(root);
    TreeScanner scanner({"*.tmp", "*~", "/etc/shadow", "/etc/gshadow"});
    auto first = scanner.Scan(root, PathState{}, false);
    check(first.has_value(), "scan failed");
    // The timed scans compare against this state. As nothing alters the tree in between, a
    // reported change means the run is invalid, and the check in the loop stops it.
    const PathState baseline{halvora::TimePoint::now(), first->LastModified, first->FileCount, ""};
    timeFind(root);  // warm the cache for both

    std::vector<double> scanWall, scanCpu, findWall, findCpu;
    for (int i = 0; i < runs; ++i) {
      const double cpu0 = selfCpuSeconds();
      auto start = Clock::now();
      auto r = scanner.Scan(root, baseline, true);
      scanWall.push_back(secondsSince(start));
      scanCpu.push_back(selfCpuSeconds() - cpu0);
      check(r && !r->ChangesDetected, "unexpected change");
      // Alternating the two in each run spreads a change in machine load over both.
      Timing f = timeFind(root);
      findWall.push_back(f.wall);
      findCpu.push_back(f.cpu);
    }
    const double sw = median(scanWall), sc = median(scanCpu), fw = median(findWall), fc = median(findCpu);
    std::printf("tree: %d entries (%lld counted, .tmp files excluded)\n", kEntries,
                static_cast<long long>(first->FileCount));
    // Both rates divide by all 100,000 entries, although the scanner's own count leaves out the
    // .tmp files.
    std::printf("scanner: wall %8.2f ms (%.0f entries/s)  cpu %8.2f ms\n", sw * 1e3, kEntries / sw, sc * 1e3);
    std::printf("find:    wall %8.2f ms (%.0f entries/s)  cpu %8.2f ms\n", fw * 1e3, kEntries / fw, fc * 1e3);
    std::printf("ratio find/scanner: wall %.2f  cpu %.2f (median of %d runs, target >= 1.0)\n", fw / sw, fc / sc,
                runs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_filewatch: %s\n", e.what());
    rc = 1;
  }
  // Reached after a caught error too, as check throws rather than exits.
  removeTree(root);
  return rc;
}
