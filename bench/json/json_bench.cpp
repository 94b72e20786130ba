// The JSON reader on the shapes that cost most per byte: about 1 MB of tiny
// objects in one array or one map, and the state and metadata documents made
// of them. Each is set against counting the braces of the same text, the floor
// any reader is measured by.
//
// One benchmark per shape, so a run of one (--benchmark_filter) under
// /usr/bin/time -v gives its peak memory too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "modules/logs/file_state.h"
#include "modules/openstack/metadata.h"

namespace halvora {
namespace {

constexpr size_t kMegabyte = 1'000'000;

// `head` + `item` repeated (comma-separated) up to about `bytes` + `tail`.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, size_t bytes) {
  std::string s(head);
  while (s.size() + item.size() + tail.size() < bytes) {
    if (s.size() > head.size()) s.push_back(',');
    s.append(item);
  }
  return s.append(tail);
}

const std::string& emptyObjects() {
  static const std::string s = repeated("[", "{}", "]", kMegabyte);
  return s;
}
const std::string& pathObjects() {
  static const std::string s = repeated("[", R"({"path":""})", "]", kMegabyte);
  return s;
}
const std::string& metadataKeys() {
  static const std::string s = repeated(R"({"keys":[)", "{}", "]}", kMegabyte);
  return s;
}
// A positions file of 50,000 watched files, as the logs module writes it.
const std::string& positions() {
  static const std::string s = [] {
    std::string t = "{\n  \"files\": {";
    for (int i = 0; i < 50'000; ++i) {
      if (i > 0) t += ",";
      t += "\n    \"/var/log/app/" + std::to_string(i) +
           ".log\": {\n      \"offset\": 4096,\n      \"inode\": 1234567,\n"
           "      \"last_read\": \"2026-12-17T15:00:00.123456789Z\",\n      \"file_size\": 8192\n    }";
    }
    return t + "\n  }\n}";
  }();
  return s;
}

void braces(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(std::count(text.begin(), text.end(), '{'));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = parseJson(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Braces(benchmark::State& state) { braces(state, pathObjects()); }
void BM_EmptyObjects(benchmark::State& state) { parse(state, emptyObjects()); }
void BM_PathObjects(benchmark::State& state) { parse(state, pathObjects()); }
void BM_MetadataKeysAsJson(benchmark::State& state) { parse(state, metadataKeys()); }

// What the openstack module does with the body: refused or read.
void BM_MetadataKeysAsDocument(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(openstack::parseMetadata(metadataKeys()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * metadataKeys().size()));
}

// The logs module's loader, from a file.
void BM_LoadPositions(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() / ("json_bench_positions." + std::to_string(::getpid()));
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(positions().data(), 1, positions().size(), f);
    std::fclose(f);
  }
  size_t files = 0;
  for (auto _ : state) {
    auto loaded = logs::loadFileState(path);
    if (!loaded) state.SkipWithError(loaded.error().message().c_str());
    files = loaded ? loaded->Files.size() : 0;
  }
  std::filesystem::remove(path);
  state.counters["files"] = static_cast<double>(files);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * positions().size()));
}

BENCHMARK(BM_Braces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataKeysAsJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetadataKeysAsDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPositions)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
