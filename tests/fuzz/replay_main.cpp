// Runs a fuzz target over the files of its corpus without the fuzzing
// engine, so the ordinary test suite replays every seed and every input
// that once found a fault. Every target is linked in and registers itself.
// Usage: fuzz_replay <target> <file-or-directory>...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace halvora::fuzz {

namespace {

std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}

int replay(Target target, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

// Two targets under one name would leave one of them never replayed.
bool registerTarget(const char* name, Target target) {
  if (!targets().emplace(name, target).second) {
    std::fprintf(stderr, "fuzz target %s is registered twice\n", name);
    std::abort();
  }
  return true;
}

}  // namespace halvora::fuzz

int main(int argc, char** argv) {
  using halvora::fuzz::targets;
  const auto found = argc > 1 ? targets().find(argv[1]) : targets().end();
  if (found == targets().end()) {
    std::fprintf(stderr, "usage: %s <target> <file-or-directory>...; targets:", argv[0]);
    for (const auto& [name, target] : targets()) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  int failures = 0;
  size_t inputs = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        failures += halvora::fuzz::replay(found->second, entry.path());
        ++inputs;
      }
    } else {
      failures += halvora::fuzz::replay(found->second, arg);
      ++inputs;
    }
  }
  std::printf("replayed %zu inputs of %s\n", inputs, argv[1]);
  // An empty corpus would make the test pass without running the target.
  return failures == 0 && inputs > 0 ? 0 : 1;
}
