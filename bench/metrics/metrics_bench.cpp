// One scrape of the metrics endpoint and one snapshot for the server, each
// against copying the bytes or records they produce (the reference).
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/exposition.h"
#include "metrics/metrics_registry.h"
#include "metrics/metrics_service.h"
#include "metrics/process_collector.h"

namespace halvora {
namespace {

// The four families with about 200 series, as a busy host might have them.
struct Fleet {
  MetricsRegistry registry;
  MetricsService service{registry};
  ScrapeHandler handler{registry};

  Fleet() {
    registry.Register(std::make_shared<ProcessCollector>());
    const std::string host = "web-042.example.internal";
    for (int i = 0; i < 40; ++i) {
      for (const char* change : {"added", "modified", "deleted"}) {
        service.AddFileWatchChanges("", host, "/srv/app/tree-" + std::to_string(i), change, 1 + i);
      }
    }
    for (int i = 0; i < 40; ++i) service.RecordClamAVThreat("", host, "Win.Trojan.Sample-" + std::to_string(i), "full");
    for (const char* type : {"full", "quick", "custom"}) {
      for (const char* status : {"completed", "failed"}) service.RecordClamAVScan("", host, type, status);
    }
    for (int i = 0; i < 34; ++i) {
      service.RecordPCIDeviceChange("", host, i % 2 ? "added" : "removed", "8086", std::to_string(1500 + i),
                                    "network");
    }
  }
};

Fleet& fleet() {
  static Fleet* f = new Fleet();
  return *f;
}

void BM_ScrapeText(benchmark::State& state) {
  auto& f = fleet();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.handler.Serve("");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeText);

void BM_ScrapeGzip(benchmark::State& state) {
  auto& f = fleet();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.handler.Serve("gzip");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeGzip);

// A scrape of the agent as it runs on most hosts: the process and endpoint
// families only, about 1.3 KiB of text.
struct Idle {
  MetricsRegistry registry;
  ScrapeHandler handler{registry};
  Idle() { registry.Register(std::make_shared<ProcessCollector>()); }
};

Idle& idle() {
  static Idle* i = new Idle();
  return *i;
}

// The idle scrape, plain (arg 0) and gzipped (arg 1).
void BM_ScrapeIdle(benchmark::State& state) {
  const char* acceptEncoding = state.range(0) == 0 ? "" : "gzip";
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = idle().handler.Serve(acceptEncoding);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeIdle)->Arg(0)->Arg(1);

// Compression alone by zlib level, of the idle (arg 0) and the busy (arg 1)
// body: what the choice of level costs and wins.
void BM_GzipLevel(benchmark::State& state) {
  const std::string body = (state.range(1) == 0 ? idle().handler : fleet().handler).Serve("").body;
  size_t bytes = 0;
  for (auto _ : state) {
    auto z = gzipCompress(body, static_cast<int>(state.range(0)));
    bytes = z ? z->size() : 0;
    benchmark::DoNotOptimize(z);
  }
  state.counters["in_bytes"] = static_cast<double>(body.size());
  state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GzipLevel)->ArgsProduct({{1, 2, 3, 6, 9}, {0, 1}});

// Reference for the scrape: copying the text body it produces.
void BM_CopyScrapeBody(benchmark::State& state) {
  const std::string body = fleet().handler.Serve("").body;
  for (auto _ : state) {
    std::string copy = body;
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CopyScrapeBody);

void BM_Gather(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) benchmark::DoNotOptimize(f.registry.Gather());
}
BENCHMARK(BM_Gather);

void BM_ProcessCollector(benchmark::State& state) {
  ProcessCollector c;
  for (auto _ : state) benchmark::DoNotOptimize(c.Collect());
}
BENCHMARK(BM_ProcessCollector);

void BM_Snapshot(benchmark::State& state) {
  auto& f = fleet();
  size_t samples = 0;
  for (auto _ : state) {
    auto s = f.service.GetMetricsSnapshot();
    samples = 0;
    for (const auto& fam : s) samples += fam.Samples.size();
    benchmark::DoNotOptimize(s);
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_Snapshot);

// Reference for the snapshot: copying the records it produces.
void BM_CopySnapshot(benchmark::State& state) {
  const auto snap = fleet().service.GetMetricsSnapshot();
  for (auto _ : state) {
    auto copy = snap;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopySnapshot);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
