/*
 * Checks how text in the format of /proc is parsed and how ProcessCollector turns it into process
 * metrics. The parser tests feed fixed text to one function each. The collector tests write such
 * text into a temporary directory, collect from it and look the families up by name. The last test
 * reads the running process, so it can check only ranges and relations.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <map>

#include "metrics/process_collector.h"
#include "support/test_support.h"

namespace halvora {
namespace {

// A command name with blanks and a parenthesis, as a process may set it.
const char* const kStat =
    "4242 (my (odd) prog) S 1 4242 4242 0 -1 4194560 3500 0 12 0 250 130 0 0 20 0 9 0 123400 "
    "734003200 2048 18446744073709551615 1 1 0 0 0 0 0 4096 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// Soft and hard limits for open files differ, so a parser that read the wrong column would give
// 524288 instead of 1024.
const char* const kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            1024                 524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n";

// The fields must be counted from the last closing parenthesis; splitting at blanks or at the
// first ")" would shift them. With the state S as field 3, 250 and 130 are fields 14 and 15, and
// 123400, 734003200 and 2048 are fields 22 to 24.
TEST(ProcStatParsing, ReadsTheFieldsAfterTheCommandName) {
  auto st = parseProcStat(kStat);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->utimeTicks, 250u);
  EXPECT_EQ(st->stimeTicks, 130u);
  EXPECT_EQ(st->startTicks, 123400u);
  EXPECT_EQ(st->virtualBytes, 734003200u);
  EXPECT_EQ(st->residentPages, 2048u);
}

TEST(ProcStatParsing, RejectsBrokenLines) {
  // In order: empty text, no command in parentheses, too few fields, and a line with "x" where the
  // user time belongs.
  for (const char* text : {"", "4242 no parens S 1 2 3", "4242 (x) S 1 4242", "4242 (x) S 1 2 3 4 5 6 7 8 9 10 x 12"}) {
    EXPECT_FALSE(parseProcStat(text)) << text;
  }
}

TEST(LimitsParsing, ReadsTheSoftOpenFilesLimit) {
  auto n = parseMaxOpenFiles(kLimits);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1024);
  auto unlimited = parseMaxOpenFiles("Max open files            unlimited            unlimited            files\n");
  ASSERT_TRUE(unlimited);
  // "unlimited" is reported as the largest 64-bit value. As a double it rounds to 2^64, so the
  // expected value goes through the same conversion.
  EXPECT_EQ(*unlimited, static_cast<double>(std::numeric_limits<uint64_t>::max()));
  EXPECT_FALSE(parseMaxOpenFiles("Max cpu time unlimited unlimited seconds\n"));
  EXPECT_FALSE(parseMaxOpenFiles("Max open files            lots\n"));
}

TEST(BootTimeParsing, FindsTheBtimeLine) {
  auto bt = parseBootTime("cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(bt);
  EXPECT_EQ(*bt, 1700000000u);
  EXPECT_FALSE(parseBootTime("cpu 1 2 3\n"));
}

// A later family of the same name replaces an earlier one, so the size checks on the result count
// distinct names.
std::map<std::string, prometheus::MetricFamily> byName(const std::vector<prometheus::MetricFamily>& fams) {
  std::map<std::string, prometheus::MetricFamily> out;
  for (const auto& f : fams) out[f.name] = f;
  return out;
}

// The size check does not stop the function. For a name that was absent, operator[] has made an
// empty family, and at(0) then throws, which fails the test instead of reading out of bounds.
double valueOf(const prometheus::MetricFamily& f) {
  EXPECT_EQ(f.metric.size(), 1u) << f.name;
  return f.type == prometheus::MetricType::Counter ? f.metric.at(0).counter.value : f.metric.at(0).gauge.value;
}

TEST(ProcessCollector, ReportsFromTheGivenProcDirectory) {
  testing::TempDir dir;
  dir.write("self/stat", kStat);
  dir.write("self/limits", kLimits);
  // The open descriptor count is the number of entries, here 4; the gap up to 7 shows that the
  // highest number is not used.
  for (const char* fd : {"0", "1", "2", "7"}) dir.write(std::string("self/fd/") + fd, "");
  dir.write("stat", "cpu 1 2\nbtime 1700000000\n");

  ProcessCollector c({dir.file("self"), dir.file("stat")});
  auto fams = byName(c.Collect());
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ASSERT_EQ(fams.size(), 6u);
  EXPECT_EQ(fams["process_cpu_seconds_total"].type, prometheus::MetricType::Counter);
  // 250 user plus 130 system ticks make 380, which is 3.8 seconds at 100 ticks per second. The
  // rate and the page size are asked of the system, so the test holds where they differ.
  EXPECT_DOUBLE_EQ(valueOf(fams["process_cpu_seconds_total"]), 380 / hz);
  EXPECT_EQ(valueOf(fams["process_virtual_memory_bytes"]), 734003200);
  EXPECT_EQ(valueOf(fams["process_resident_memory_bytes"]), 2048 * page);
  EXPECT_EQ(valueOf(fams["process_open_fds"]), 4);
  EXPECT_EQ(valueOf(fams["process_max_fds"]), 1024);
  // Start time is boot time plus ticks since boot: at 100 ticks per second, 1700000000 + 1234.
  EXPECT_DOUBLE_EQ(valueOf(fams["process_start_time_seconds"]), 1700000000 + 123400 / hz);
  for (const auto& [name, f] : fams) EXPECT_FALSE(f.help.empty()) << name;
}

// Only the limits file exists. Each unreadable source drops its own families, without an error and
// without zeros in their place.
TEST(ProcessCollector, LeavesOutWhatCannotBeRead) {
  testing::TempDir dir;
  dir.write("self/limits", kLimits);
  ProcessCollector c({dir.file("self"), dir.file("stat")});
  auto fams = byName(c.Collect());
  EXPECT_EQ(fams.size(), 1u);
  EXPECT_TRUE(fams.contains("process_max_fds"));
}

TEST(ProcessCollector, ReadsThisProcessSensibly) {
  ProcessCollector c;
  auto fams = byName(c.Collect());
  ASSERT_EQ(fams.size(), 6u);
  EXPECT_GT(valueOf(fams["process_resident_memory_bytes"]), 0);
  EXPECT_GE(valueOf(fams["process_virtual_memory_bytes"]), valueOf(fams["process_resident_memory_bytes"]));
  // Expects at least standard input, output and error to be open.
  EXPECT_GE(valueOf(fams["process_open_fds"]), 3);
  EXPECT_GE(valueOf(fams["process_max_fds"]), valueOf(fams["process_open_fds"]));
  double start = valueOf(fams["process_start_time_seconds"]);
  double now = static_cast<double>(time(nullptr));
  // time() cuts off the fraction while the start time may carry one, so a process started within
  // this second can appear slightly later than now. The second of slack covers that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

}  // namespace
}  // namespace halvora
