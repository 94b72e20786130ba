// Log shipping figures:
//  (a) ReadFileIncremental over a 1 GiB file of log lines against `wc -l` on
//      the same file, warm cache, median of several runs;
//  (b) building and encoding the Loki push body for 100,000 entries, MB/s;
//  (c) end to end: lines per second from a growing file into a Loki sink
//      (the development server's, given on the command line) over loopback.
//
// Usage: bench_logs [runs] [loki-endpoint loki-user loki-password]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_transport.h"
#include "core/log.h"
#include "modules/logs/file_reader.h"
#include "modules/logs/logs_module.h"
#include "modules/logs/loki_client.h"

using namespace halvora;
using Seconds = std::chrono::duration<double>;

namespace {

// Swallows log output, so the figures, printed with printf, stand alone on the terminal.
class Quiet final : public OutputSink {
 public:
  void write(OutputStream, std::string_view) override {}
};

// Answers every push at once, so (b) times only the client's own work.
class HttpClientStub final : public HttpTransport {
 public:
  Result<HttpResponse> Do(const HttpRequest&) override {
    HttpResponse r;
    r.status = 204;
    return r;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double timed(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Lines in the shape of a web server's access log, varied in length.
std::string logLine(std::mt19937& rng, uint64_t i) {
  // The compiler may evaluate the arguments of snprintf in any order, so a fixed seed is sure to
  // give the same lines only with the same build.
  auto r = [&rng](unsigned m) { return static_cast<unsigned>(rng() % m); };
  static const char* paths[] = {"/", "/api/v1/orders", "/static/app.js", "/login", "/api/v1/users/42/settings"};
  static const int statuses[] = {200, 200, 200, 304, 404, 500};
  char buf[512];
  int n = std::snprintf(buf, sizeof buf,
                        "10.%u.%u.%u - - [16/Dec/2026:22:%02u:%02u +0000] \"GET %s?id=%llu HTTP/1.1\" %d %u \"-\" "
                        "\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36\"\n",
                        r(256), r(256), r(256), static_cast<unsigned>(i / 60 % 60),
                        static_cast<unsigned>(i % 60), paths[r(5)], static_cast<unsigned long long>(i),
                        statuses[r(6)], r(50000));
  return std::string(buf, static_cast<size_t>(n));
}

// Writes blocks of at least 1 MiB until the size is reached, so the file can overshoot by up to
// about one block; the caller therefore asks for the real size. The fixed seed keeps the content
// alike from run to run.
std::string makeFile(const std::string& dir, uint64_t bytes) {
  const std::string path = dir + "/access.log";
  std::ofstream out(path, std::ios::binary);
  std::mt19937 rng(42);
  std::string block;
  uint64_t written = 0, i = 0;
  while (written < bytes) {
    block.clear();
    while (block.size() < (1 << 20)) block += logLine(rng, i++);
    out << block;
    written += block.size();
  }
  return path;
}

void figureRead(const std::string& dir, int runs) {
  const uint64_t size = 1ull << 30;
  std::printf("(a) making a %llu-byte log file in %s ...\n", static_cast<unsigned long long>(size), dir.c_str());
  const std::string path = makeFile(dir, size);
  const uint64_t actual = std::filesystem::file_size(path);
  const std::string wc = "wc -l " + path + " > /dev/null";
  if (std::system(wc.c_str()) != 0) std::printf("wc failed\n");  // warms the cache

  std::vector<double> wcTimes, readTimes;
  uint64_t lines = 0;
  for (int r = 0; r < runs; ++r) {
    wcTimes.push_back(timed([&] {
      if (std::system(wc.c_str()) != 0) std::printf("wc failed\n");
    }));
    // A new state for each run makes the reader start at the beginning of the file again; within a
    // run it carries the position from call to call.
    logs::FileState state;
    logs::ReadContext context{{100'000, 16'384}, &systemClock(), [] { return Result<std::string>("bench"); }, {}};
    WatchedFile file{path, {{"app", "nginx"}}, std::nullopt};
    lines = 0;
    readTimes.push_back(timed([&] {
      for (;;) {
        auto entries = logs::readFileIncremental(file, state, context);
        // An empty batch marks the end of the file. An error ends the loop as well, so the printed
        // line count tells how far the reader came.
        if (!entries || entries->empty()) break;
        lines += entries->size();
      }
    }));
  }
  // The ratio is wc's time over the reader's: 0.3 s against 0.6 s gives 0.50, meaning half the
  // speed of wc.
  const double wcS = median(wcTimes), readS = median(readTimes);
  std::printf("(a) ReadFileIncremental: %llu lines, %.0f MB/s (median %.3f s); wc -l: %.0f MB/s (median %.3f s); "
              "ratio %.2f (target >= 0.3)\n",
              static_cast<unsigned long long>(lines), actual / readS / 1e6, readS, actual / wcS / 1e6, wcS,
              wcS / readS);
  std::filesystem::remove(path);
}

void figureEncode(int runs) {
  std::mt19937 rng(7);
  std::vector<LogEntry> entries;
  // As the reader gives them: the entries of one file share its path and labels.
  const Shared<std::string> path("/var/log/nginx/access.log");
  const Shared<logs::Labels> labels{{"app", "nginx"}, {"env", "prod"}};
  for (uint64_t i = 0; i < 100'000; ++i) {
    std::string line = logLine(rng, i);
    // logLine ends each line with a newline, which is not kept in the entry's text.
    line.pop_back();
    entries.push_back(LogEntry{systemClock().localTime(), std::move(line), path, labels});
  }
  logs::Labels defaults{{"team", "web"}};
  logs::LokiDependencies deps;
  deps.transport = std::make_shared<HttpClientStub>();
  deps.clock = &systemClock();
  deps.hostname = [] { return Result<std::string>("bench-host"); };
  // Nothing is sent in this figure; the client is needed only for groupByLabels, and the stub
  // takes the place of the network.
  auto client = logs::NewLokiClient(LokiConfig{"http://127.0.0.1:9/", "u", "p"}, defaults, deps);
  if (!client) return;
  std::vector<double> times;
  size_t bytes = 0;
  for (int r = 0; r < runs; ++r) {
    // Times grouping and encoding together. The entries are built beforehand and stay out of the
    // figure.
    times.push_back(timed([&] { bytes = logs::encodePushRequest((*client)->groupByLabels(entries, "host-1")).size(); }));
  }
  const double s = median(times);
  std::printf("(b) push body for 100,000 entries: %zu bytes in %.4f s (median): %.0f MB/s (target >= 300)\n", bytes,
              s, bytes / s / 1e6);
}

void figureEndToEnd(const std::string& dir, const std::string& endpoint, const std::string& user,
                    const std::string& password) {
  const std::string path = dir + "/growing.log";
  // Creates the file empty, so the module has something to watch before the writer starts.
  std::ofstream(path, std::ios::binary).flush();
  LogsConfig config;
  config.Enabled = true;
  config.StateFile = dir + "/positions.json";
  config.BufferFile = dir + "/buffer.json";
  config.MaxBatchSize = 10'000;
  config.MaxLineLength = 16'384;
  config.WatchedFiles = {WatchedFile{path, {{"app", "bench"}}, std::nullopt}};
  // The module gets pointers to config and mutex, so both are declared before it and destroyed
  // after it.
  std::shared_mutex mutex;
  ModuleContext context;
  auto module = logs::NewLogsModule(context, {.section = {&config, &mutex}, .hostID = "bench-host"});
  if (!module || !(*module)->UpdateLokiConfig(LokiConfig{endpoint, user, password})) {
    std::printf("(c) could not set up the module\n");
    return;
  }
  constexpr uint64_t kLines = 200'000;
  // Set by the writer thread and polled by this one, hence atomic.
  std::atomic<bool> written{false};
  double seconds = timed([&] {
    std::thread writer([&] {
      std::mt19937 rng(3);
      std::ofstream out(path, std::ios::binary | std::ios::app);
      for (uint64_t i = 0; i < kLines; ++i) {
        out << logLine(rng, i);
        // Flushing every 1,000 lines, first after i = 999, hands the file over in steady portions
        // while the collector is running.
        if (i % 1000 == 999) out.flush();
      }
      out.flush();
      // Set only after the last flush: whoever sees it true also sees the final file size, which
      // the end test below relies on.
      written = true;
    });
    // Every successful call delivered what it read; done once the writer
    // has finished and the whole file is read.
    for (;;) {
      if (auto st = (*module)->CollectAndPush(); !st) {
        std::printf("(c) delivery failed: %s\n", st.error().message().c_str());
        // Leaves only the loop; the writer is still joined below, since destroying a thread that
        // was not joined would end the program.
        break;
      }
      // written must be read before the size. The other way round, the writer could add lines in
      // between and the loop would stop at an old size.
      if (written) {
        auto info = (*module)->GetState().GetFileInfo(path);
        if (info && static_cast<uint64_t>(info->Offset) == std::filesystem::file_size(path)) break;
      }
    }
    writer.join();
  });
  auto metrics = (*module)->GetMetrics();
  // Entries still buffered were read but not delivered, so the rate would count lines that had not
  // arrived.
  if (metrics.at("buffer_count").asInt() != 0) std::printf("(c) entries left in the buffer!\n");
  std::printf("(c) end to end into the Loki sink: %llu lines in %.2f s: %.0f lines/s (%lld pushes, %lld bytes sent)\n",
              static_cast<unsigned long long>(kLines), seconds, kLines / seconds,
              static_cast<long long>(metrics.at("push_success").asInt()),
              static_cast<long long>(metrics.at("bytes_sent").asInt()));
}

}  // namespace

int main(int argc, char** argv) {
  Quiet quiet;
  setOutputSink(&quiet);
  // atoi gives 0 for text that is not a number; max lifts it to 1, because median needs at least
  // one value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/halvora-bench-logs-XXXXXX";
  const char* base = std::getenv("TMPDIR");
  std::string dir = base ? std::string(base) + "/halvora-bench-logs-XXXXXX" : pattern;
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  std::printf("shared machine: figures vary with the load of others\n");
  figureRead(dir, runs);
  figureEncode(runs);
  // Part (c) runs only when all three Loki arguments follow the run count.
  if (argc > 4) figureEndToEnd(dir, argv[2], argv[3], argv[4]);
  std::filesystem::remove_all(dir);
  return 0;
}
