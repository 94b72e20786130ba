// A real Prometheus scrapes the agent's health metrics: the agent against the
// development server, whose Loki sink refuses pushes, and Prometheus 2 on
// loopback with a throwaway data directory, queried through its HTTP API.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/json.h"
#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::TempDir;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// A loopback port nobody listens on right now.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each check is an HTTP query to the scraper: asked every 200 ms, not more.
bool eventually(const std::function<bool()>& condition) { return testing::waitUntil(condition, 60s, 200ms); }

// The value of the first series an instant query returns, if any.
std::optional<double> query(int port, const std::string& expr) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  auto res = client.Get("/api/v1/query", httplib::Params{{"query", expr}}, httplib::Headers{});
  if (!res || res->status != 200) return std::nullopt;
  auto doc = parseJson(res->body);
  if (!doc) return std::nullopt;
  const Value* data = doc->find("data");
  const Value* result = data == nullptr ? nullptr : data->find("result");
  if (result == nullptr || !result->isList() || result->asList().empty()) return std::nullopt;
  const Value* value = result->asList().front().find("value");
  if (value == nullptr || !value->isList() || value->asList().size() != 2) return std::nullopt;
  return std::stod(value->asList()[1].asString());
}

TEST(PrometheusScrape, SeesUpdatesAdvanceAndRefusedPushesCounted) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed";
  // No Loki credentials on the server's sink: every push is refused.
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  TempDir dir;
  const int agentPort = freePort();
  const int promPort = freePort();
  ASSERT_NE(agentPort, 0);
  ASSERT_NE(promPort, 0);

  dir.write("app.log", "");
  dir.write("halvora_agent.yaml",
            "server:\n    address: " + server.url() +
                "\n    protocol: json\n    updates: '@every 1s'\nclamav:\n    enabled: false\nmetrics:\n"
                "    enabled: true\n    port: " + std::to_string(agentPort) +
                "\n    submit_to_server: false\nlogs:\n    enabled: true\n    collection_schedule: '@every 1s'\n"
                "    state_file: " + dir.file("state/positions.json") +
                "\n    buffer_file: " + dir.file("state/buffer.json") +
                "\n    max_batch_size: 1000\n    max_line_length: 2000\n    watched_files:\n        - path: " + dir.file("app.log") + "\n          labels:\n"
                "              app: scrape\n");
  server.writeData("queue/state.json", "{\"loki\": {\"endpoint\": \"" + server.url() +
                                           "/loki/api/v1/push\", \"username\": \"agent\", \"password\": \"x\"}}");
  auto agent = testing::startAgent(dir.path());
  ASSERT_TRUE(agent->waitForStderr("Starting Prometheus metrics server on")) << agent->err();

  TempDir prom;
  prom.write("prometheus.yml",
             "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
             "rule_files:\n  - " HALVORA_TEST_SOURCE_DIR "/../debian/halvora_agent.rules.yml\n"
             "scrape_configs:\n  - job_name: halvora_agent\n    static_configs:\n"
             "      - targets: ['127.0.0.1:" + std::to_string(agentPort) + "']\n");
  testing::BackgroundProcess prometheus(
      {kPrometheus, "--config.file=" + prom.file("prometheus.yml"), "--storage.tsdb.path=" + prom.file("data"),
       "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
      {}, prom.path());

  // The target is up and the health families arrive.
  ASSERT_TRUE(eventually([&] { return query(promPort, "up{job=\"halvora_agent\"}") == 1.0; }))
      << prometheus.err() << agent->err();
  EXPECT_EQ(query(promPort, "halvora_agent_build_info"), 1.0);

  // The last update time advances from one scrape to a later one.
  std::optional<double> first;
  ASSERT_TRUE(eventually([&] {
    first = query(promPort, "halvora_agent_last_update_success_timestamp_seconds");
    return first && *first > 0;
  })) << agent->err();
  ASSERT_TRUE(eventually([&] {
    auto later = query(promPort, "halvora_agent_last_update_success_timestamp_seconds");
    return later && *later > *first;
  })) << agent->err();
  EXPECT_GE(query(promPort, "halvora_agent_exchange_requests_total{endpoint=\"update\",result=\"ok\"}").value_or(0),
            1.0);

  // A line to ship, refused by the sink: counted by cause, kept in the buffer.
  std::string line = "scraped line\n";
  testing::writeFile(dir.file("app.log"), line);
  ASSERT_TRUE(eventually([&] {
    return query(promPort, "halvora_agent_log_push_failures_total{cause=\"rejected\"}").value_or(0) >= 1;
  })) << agent->out();
  EXPECT_GE(query(promPort, "halvora_agent_log_entries_read_total").value_or(0), 1.0);
  EXPECT_TRUE(eventually([&] { return query(promPort, "halvora_agent_log_entries_buffered").value_or(0) >= 1; }));
  EXPECT_EQ(query(promPort, "halvora_agent_log_entries_pushed_total"), 0.0);
  // The run is counted when it ends, a moment after its failed push: a scrape
  // may fall between the two.
  EXPECT_TRUE(eventually([&] {
    return query(promPort, "halvora_agent_job_runs_total{job_name=\"log_collection\",result=\"failure\"}")
               .value_or(0) >= 1;
  }));

  // The scrape itself passes promtool's lint.
  if (::access(kPromtool, X_OK) == 0) {
    httplib::Client client("127.0.0.1", agentPort);
    auto scrape = client.Get("/metrics");
    ASSERT_TRUE(scrape && scrape->status == 200);
    const std::string file = prom.write("scrape.txt", scrape->body);
    auto lint = testing::runCaptured({"/bin/sh", "-c", std::string(kPromtool) + " check metrics < " + file});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    EXPECT_EQ(lint.out + lint.err, "");
  }
}

}  // namespace
}  // namespace halvora
