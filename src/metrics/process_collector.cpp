/*
 * Reads the process's own figures from /proc and turns each into a metric family with one value.
 * Small parsers take the file text and return a value or an error, while readParsed joins them to
 * the file reading. Tick rate, page size and boot time are fetched once in the constructor, and
 * Collect combines them with fresh readings on each call. The stat, descriptor and limit sources
 * are read independently, so a failure in one leaves the others' figures in place.
 */
#include "metrics/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include "core/fs.h"

namespace halvora {
namespace {

// Succeeds only when the whole text is one decimal number that fits: "12" passes, while "", "-1",
// "12kB" and 2^64 fail. After "12kB" out already holds 12, so callers must look at the result
// before using it.
bool parseU64(std::string_view s, uint64_t& out) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Splits on blanks and tabs, dropping empty fields.
std::vector<std::string_view> fields(std::string_view s) {
  // The results are views into s and stay valid only as long as its text does.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

prometheus::MetricFamily single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  // The value must go into the member that matches the type, since readers of the family pick the
  // member by type.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

Result<uint64_t> countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(pathError("open", dir, errno));
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Directory listings carry "." and ".." besides the real entries, so a listing of five names
    // with both counts as 3.
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// Reads a file and parses it.
template <class Parse>
auto readParsed(const std::string& path, Parse parse) -> decltype(parse(std::string_view())) {
  // The text lives only until this function returns, so parse must return values and not views
  // into it.
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return parse(*text);
}

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text) {
  // The command name sits in parentheses and may hold any byte, so the
  // fields start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return fail("malformed stat line: no command name");
  // For "7 (a) b) S 1", the last ')' leaves "S 1", so f[0] is "S" whatever the name contains.
  auto f = fields(text.substr(close + 1));
  // f[0] is field 3 (state) of the kernel's numbering.
  auto at = [&](size_t kernelField, uint64_t& out) {
    // Kernel field 14 becomes f[11], and field 24 becomes f[21]. A line that ends too early fails
    // the bounds check instead of being read past its end.
    size_t i = kernelField - 3;
    return i < f.size() && parseU64(f[i], out);
  };
  ProcStat st;
  if (!at(14, st.utimeTicks) || !at(15, st.stimeTicks) || !at(22, st.startTicks) || !at(23, st.virtualBytes) ||
      !at(24, st.residentPages)) {
    return fail("malformed stat line: missing or bad fields");
  }
  return st;
}

Result<uint64_t> parseBootTime(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos, so substr takes the rest of the text and the next step empties
    // it, ending the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = fields(line);
    uint64_t v = 0;
    // A btime line with a bad number does not end the search; later lines are still tried.
    if (f.size() == 2 && f[0] == "btime" && parseU64(f[1], v)) return v;
  }
  return fail("no btime line");
}

Result<double> parseMaxOpenFiles(std::string_view text) {
  constexpr std::string_view kName = "Max open files";
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with(kName)) continue;
    // The name itself holds blanks, so it is cut off before splitting. "Max open files 1024 4096
    // files" leaves "1024" as f[0], the soft limit, and "4096" as the hard one.
    auto f = fields(line.substr(kName.size()));
    if (f.empty()) break;
    // A double cannot hold 2^64-1 exactly, so the reported figure is rounded to 2^64.
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    uint64_t v = 0;
    if (parseU64(f[0], v)) return static_cast<double>(v);
    // Once the named line is found but unreadable, no later line is tried and the call fails.
    break;
  }
  return fail("no readable \"Max open files\" line");
}

// Members are initialized in the order of their declaration, so paths_ must stay declared before
// bootTime_, which reads from it. A failed boot time read is kept too, and the start time is then
// missing from every collection.
ProcessCollector::ProcessCollector(ProcessCollectorPaths paths)
    : paths_(std::move(paths)),
      ticksPerSecond_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      pageSize_(static_cast<double>(::sysconf(_SC_PAGESIZE))),
      bootTime_(readParsed(paths_.stat, parseBootTime)) {}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  auto stat = readParsed(paths_.self + "/stat", parseProcStat);
  if (stat) {
    // With 100 ticks per second, 250 user and 50 system ticks give 3 seconds.
    out.push_back(single("process_cpu_seconds_total", "Processor time used by the process, user and system, in seconds.",
                         MetricType::Counter,
                         static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticksPerSecond_));
    out.push_back(single("process_virtual_memory_bytes", "Size of the process's virtual address space in bytes.",
                         MetricType::Gauge, static_cast<double>(stat->virtualBytes)));
    out.push_back(single("process_resident_memory_bytes", "Memory of the process held in RAM, in bytes.",
                         MetricType::Gauge, static_cast<double>(stat->residentPages) * pageSize_));
    // The start is counted in ticks after boot, so it needs the boot time to become a date: boot
    // at 1700000000 plus 12345 ticks at 100 per second gives 1700000123.45.
    if (bootTime_) {
      out.push_back(single("process_start_time_seconds", "When the process started, in seconds since the epoch.",
                           MetricType::Gauge,
                           static_cast<double>(*bootTime_) + static_cast<double>(stat->startTicks) / ticksPerSecond_));
    }
  }
  if (auto fds = countEntries(paths_.self + "/fd")) {
    out.push_back(single("process_open_fds", "Number of file descriptors the process holds open.", MetricType::Gauge,
                         static_cast<double>(*fds)));
  }
  auto maxFds = readParsed(paths_.self + "/limits", parseMaxOpenFiles);
  if (maxFds) {
    out.push_back(single("process_max_fds", "Most file descriptors the process may hold open.", MetricType::Gauge,
                         *maxFds));
  }
  return out;
}

}  // namespace halvora
