// The agent against a server that answers with what a hostile or broken
// peer would send: every answer is refused with a clear error, the agent
// keeps running, and its memory stays bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::DevServer;
using testing::TempDir;

// Peak resident memory of a process in kB (VmHWM).
long peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// `size` zero bytes, gzip-compressed: a few hundred kilobytes.
std::string gzipOfZeros(size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

struct HostileAnswer {
  const char* name;
  const char* path;        // answered from raw/<path>
  // Made when the case runs, not when the cases are listed: every process of
  // the test program lists them, and the gzip bomb takes seconds to make.
  std::string (*body)();
  bool gzip;
  std::string serverCa;    // server.ca in the agent's configuration
  const char* expected;    // in the agent's log
};

void PrintTo(const HostileAnswer& answer, std::ostream* os) { *os << answer.name; }

class HostileServer : public ::testing::TestWithParam<HostileAnswer> {};

TEST_P(HostileServer, AnswerIsRefusedAndTheAgentRunsOn) {
  const HostileAnswer& c = GetParam();
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  const std::string body = c.body();
  if (!body.empty()) {
    server.writeData(std::string("raw") + c.path, body);
    if (c.gzip) server.writeData(std::string("raw") + c.path + ".gzip", "");
  }
  TempDir dir;
  // Registered already, so the first exchange is an update.
  dir.write("halvora_agent.yaml",
            "id: 6d1f3c1e-1f7a-4a53-9d51-1b2a3c4d5e6f\nserver:\n    address: " + server.url() +
                "\n    key: test-key\n    ca: '" + c.serverCa +
                "'\n    updates: '@every 1h'\nclamav:\n    enabled: false\nmetrics:\n    enabled: false\n"
                "    submit_to_server: false\n",
            0600);
  auto process = testing::startAgent(dir.path());
  BackgroundProcess& agent = *process;
  ASSERT_TRUE(agent.waitForStderr(c.expected, 60s)) << agent.err().substr(0, 4096);
  ASSERT_TRUE(agent.waitForStderr("Agent started successfully.", 60s)) << agent.err().substr(0, 4096);
  // Still running; a crash later on shows in the exit status after SIGTERM.
  ASSERT_EQ(::kill(agent.pid(), 0), 0) << "the agent ended";
  const long peak = peakResidentKb(agent.pid());
  // Far below what the unbounded answers cost (gigabytes), with room for
  // the sanitizer builds.
  std::printf("%s: peak resident memory %ld kB\n", c.name, peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 300 * 1024) << "peak resident memory " << peak << " kB";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << agent.err().substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HostileServer,
    ::testing::Values(
        HostileAnswer{"NestedDesiredState", "/api/desired-state",
                      [] { return std::string(20000, '[') + std::string(20000, ']'); }, false, "",
                      "exceeded max depth of 512"},
        HostileAnswer{"OversizedDesiredState", "/api/desired-state",
                      [] { return std::string(20 << 20, ' ') + "{}"; }, false, "",
                      "response body larger than 16777216 bytes"},
        HostileAnswer{"GzipBombUpdate", "/api/update", [] { return gzipOfZeros(200 << 20); }, true, "",
                      "response body larger than 16777216 bytes"},
        HostileAnswer{"UpdateAnnouncingBillionsOfElements", "/api/update",
                      [] { return std::string("\xdd\xff\xff\xff\xff\xc0", 6); }, false, "", "unexpected EOF"},
        HostileAnswer{"EndlessCaFile", "/api/update", [] { return std::string(); }, false, "/dev/zero",
                      "failed to read CA certificate: read /dev/zero: not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora
