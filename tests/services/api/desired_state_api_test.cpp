// The two reconciliation requests on the wire: exact JSON text, headers, and
// how each answer status is taken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "services/api/api_service.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/fake_http_transport.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// No final slash, because the service appends paths such as "/api/desired-state" directly.
const std::string kServer = "http://server.test";

// Compares names exactly, including case, and returns the first match. A missing header and an
// empty one both give "".
std::string headerOf(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "";
}

// A server that keeps the last request of the two and answers with a set
// status and body; anything else is not found.
struct Peer {
  // Shared with the ApiService that Client builds. The handler set below captures this Peer, so
  // the Peer must outlive every call made through the transport.
  std::shared_ptr<testing::FakeHttpTransport> transport = std::make_shared<testing::FakeHttpTransport>();
  // Guards the recorded request and the prepared answer, which the handler and answerWith both
  // touch.
  std::mutex mu;
  // These stay empty until one of the two known requests arrives, so an empty body after a call
  // shows that nothing was sent.
  std::string body, contentType, accept;
  int status = 200;
  std::string answer;

  Peer() {
    transport->handler = [this](const HttpRequest& req) {
      // Returns before anything is recorded, so a request to a wrong path or with a wrong method
      // leaves the previous body in place and shows up as a 404.
      if (req.method != "POST" ||
          (req.url != kServer + "/api/desired-state" && req.url != kServer + "/api/reconciliation-result")) {
        return Result<HttpResponse>(testing::httpAnswer(404, ""));
      }
      std::lock_guard lock(mu);
      body = req.body.value_or("");
      contentType = headerOf(req, "Content-Type");
      accept = headerOf(req, "Accept");
      return Result<HttpResponse>(testing::httpAnswer(status, answer, {{"Content-Type", "application/json"}}));
    };
  }
  // The answer holds for every following request of either kind until it is set again.
  void answerWith(int s, std::string text) {
    std::lock_guard lock(mu);
    status = s;
    answer = std::move(text);
  }
};

// api is built on *settings and declared after it, so it is destroyed first.
struct Client {
  TempDir dir;
  std::unique_ptr<SettingsService> settings;
  std::unique_ptr<ApiService> api;
  Client(const Peer& peer, const std::string& key) {
    Config c;
    c.Server.Address = kServer;
    c.Server.Key = key;
    c.Server.Protocol = "messagepack";  // these two requests are JSON regardless
    // The quotes in the id make the expected texts below prove that it is escaped: agent-"1" has
    // to appear as agent-\"1\".
    c.Id = "agent-\"1\"";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
    api = std::make_unique<ApiService>(*settings, peer.transport);
  }
};

// Whole seconds of the wall clock, rounded down like the timestamp in the requests, so the two can
// be compared directly.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The integer after "timestamp": at the end of the object.
int64_t trailingTimestamp(const std::string& body) {
  // The pattern is tied to the closing brace, so timestamp must be the last field and consist of
  // digits only. For example, ,"timestamp":1700000000} gives 1700000000, while a quoted or
  // fractional number gives -1, which fails the caller's lower bound.
  std::smatch m;
  if (!std::regex_search(body, m, std::regex(R"(,"timestamp":(\d+)\}$)"))) return -1;
  return std::stoll(m[1]);
}

TEST(DesiredStateRequest, IsJsonInFieldOrderWithAnIntegerTimestamp) {
  Peer peer;
  peer.answerWith(200, R"({"version":5,"config":{"os":{"hostname":"h"}}})");
  Client client(peer, "k<&>");
  // Given with os before apt and hostname before cores, yet expected in sorted order inside
  // current_state. The outer fields keep a fixed order instead, with the timestamp last.
  const ValueMap state{{"os", Value(ValueMap{{"hostname", Value("old")}, {"cores", Value(4)}})},
                       {"apt", Value(ValueMap{})}};
  // The request is stamped with the real clock here, so the test can only require a time between
  // before and after, both ends included.
  const int64_t before = nowSeconds();
  testing::CapturedOutput out;
  auto desired = client.api->GetDesiredState(state);
  const std::string log = out.log();
  const int64_t after = nowSeconds();

  ASSERT_TRUE(desired) << desired.error().message();
  // Two layers: the Result tells whether the call worked, and the optional inside it whether the
  // server supplied a state.
  ASSERT_TRUE(desired->has_value());
  EXPECT_EQ((*desired)->Version, 5);
  EXPECT_EQ(*(*desired)->Config, (ValueMap{{"os", Value(ValueMap{{"hostname", Value("h")}})}}));

  const std::string prefix =
      R"({"agent_id":"agent-\"1\"","auth_key":"k\u003c\u0026\u003e","current_state":{"apt":{},"os":{"cores":4,"hostname":"old"}},"timestamp":)";
  // Only the part before the timestamp can be compared exactly, because the number changes with
  // each run.
  EXPECT_EQ(peer.body.substr(0, prefix.size()), prefix);
  const int64_t ts = trailingTimestamp(peer.body);
  EXPECT_GE(ts, before) << peer.body;
  EXPECT_LE(ts, after);
  EXPECT_EQ(peer.contentType, "application/json");
  EXPECT_EQ(peer.accept, "application/json");

  // The log line is the body with the key masked, even a key JSON escapes.
  const std::string logged = "DESIRED STATE REQUEST: " + std::string(R"({"agent_id":"agent-\"1\"","auth_key":"***",)") +
                             peer.body.substr(peer.body.find(R"("current_state")")) + "\n";
  // The expected line takes everything from current_state onwards out of the body that was sent,
  // so it holds the same timestamp without the test having to know it.
  EXPECT_THAT(log, HasSubstr(logged));
  EXPECT_THAT(log, Not(HasSubstr("k\\u003c")));
  EXPECT_THAT(log, HasSubstr(R"( DESIRED STATE RESPONSE: {"version":5,"config":{"os":{"hostname":"h"}}})" "\n"));
}

// Request and report are stamped by the service's clock.
TEST(DesiredStateRequest, TimestampsComeFromTheClock) {
  TempDir dir;
  Config c;
  c.Id = "agent-1";
  SettingsService settings(c, dir.file("halvora_agent.yaml"));
  auto transport = std::make_shared<testing::FakeHttpTransport>();
  transport->handler = [](const HttpRequest&) { return Result<HttpResponse>(testing::httpAnswer(200, "{}")); };
  // A fixed clock makes the stamp exact, where the test above can only check a range.
  testing::FakeClock clock(Clock::Instant(std::chrono::seconds(1700000000)));
  ApiService api(settings, transport, clock);
  testing::CapturedOutput quiet;
  ASSERT_TRUE(api.GetDesiredState({}));
  ASSERT_TRUE(api.ReportReconciliationResults(1, {}));
  for (const auto& request : transport->requests()) {
    ASSERT_TRUE(request.body);
    EXPECT_THAT(*request.body, HasSubstr("\"timestamp\":1700000000")) << request.url;
  }
  // Without this count the loop above would also pass if no request had been recorded.
  EXPECT_EQ(transport->requests().size(), 2u);
}

// Server text reaches the log and errors cut at 4 KiB, with its full length.
TEST(DesiredStateRequest, LargeServerTextIsClippedInTheLog) {
  TempDir dir;
  SettingsService settings(Config{}, dir.file("halvora_agent.yaml"));
  auto transport = std::make_shared<testing::FakeHttpTransport>();
  // The opening {"version": " is 13 bytes and 5 << 20 is 5242880, which gives the 5242893 bytes
  // expected in the texts below. The string is left unclosed, so decoding fails even with status
  // 200.
  const std::string body = "{\"version\": \"" + std::string(5 << 20, 'v');
  // The update gets 500 and the desired state 200, so the large text goes through both paths: the
  // status error and the failed decoding.
  transport->handler = [&](const HttpRequest& r) {
    return Result<HttpResponse>(testing::httpAnswer(r.url.ends_with("/api/update") ? 500 : 200, body));
  };
  ApiService api(settings, transport);
  testing::CapturedOutput out;
  EXPECT_FALSE(api.GetDesiredState({}));
  auto update = api.SendUpdate(UpdateDto{});
  ASSERT_FALSE(update);
  const std::string log = out.log();
  // Leaves room for three clipped copies of the text and 1024 bytes of surrounding words, 13312
  // bytes in all, far below the 5 MB received.
  EXPECT_LT(log.size(), 3 * 4096u + 1024u);
  EXPECT_THAT(log, HasSubstr("... (5242893 bytes)\n"));
  EXPECT_LT(update.error().message().size(), 4096u + 64u);
  EXPECT_THAT(update.error().message(), HasSubstr("expect status code 200 got 500 {\"version\""));
  EXPECT_THAT(update.error().message(), HasSubstr("... (5242893 bytes)"));
}

// A server's text never forges a log line: its line ends and other control
// characters are escaped in the log and in the errors callers log.
TEST(DesiredStateRequest, ServerTextCannotForgeLogLines) {
  TempDir dir;
  SettingsService settings(Config{}, dir.file("halvora_agent.yaml"));
  auto transport = std::make_shared<testing::FakeHttpTransport>();
  // A line end followed by what looks like a log timestamp, then a carriage return and a terminal
  // escape sequence.
  const std::string forged = "x\n2026/01/01 00:00:00 FORGED\r\x1b[2J";
  transport->handler = [&](const HttpRequest& r) {
    auto answer = testing::httpAnswer(r.url.ends_with("/api/desired-state") ? 200 : 500, forged);
    // The status line carries the same text, because the report's error quotes that line and not
    // the body. It therefore needs escaping as much as the body does.
    answer.statusLine = "HTTP/1.1 500 " + forged;
    return Result<HttpResponse>(answer);
  };
  ApiService api(settings, transport);
  testing::CapturedOutput out;
  EXPECT_FALSE(api.GetDesiredState({}));
  auto update = api.SendUpdate(UpdateDto{});
  ASSERT_FALSE(update);
  auto report = api.ReportReconciliationResults(1, {});
  ASSERT_FALSE(report);
  // The escapes are doubled in the source, so this holds visible backslash sequences and no
  // control characters.
  const std::string escaped = "x\\n2026/01/01 00:00:00 FORGED\\r\\x1b[2J";
  EXPECT_THAT(out.log(), HasSubstr("DESIRED STATE RESPONSE: " + escaped + "\n"));
  EXPECT_THAT(out.log(), Not(HasSubstr("\n2026/01/01 00:00:00 FORGED")));
  EXPECT_EQ(update.error().message(), "expect status code 200 got 500 " + escaped);
  EXPECT_EQ(report.error().message(), "server error: HTTP/1.1 500 " + escaped);
}

TEST(DesiredStateRequest, AnswersAreTakenByStatusAndContent) {
  // A state is taken only from a 200, so 201 with a well-formed state is still an error. A 404
  // succeeds without a state, while 200 with null does count as having one. Where error ends in a
  // colon and space, the decoder's own words follow, and only the start is compared.
  struct Case {
    int status;
    const char* body;
    const char* error;  // nullptr: success
    bool hasState;
  } cases[] = {
      {404, "", nullptr, false},
      {200, "null", nullptr, true},
      {200, R"({"Version":2,"CONFIG":{"a":1}})", nullptr, true},  // keys matched ignoring case
      {200, "", "failed to decode desired state: unexpected end of JSON input", false},
      {200, "<html>", "failed to decode desired state: ", false},
      {200, R"({"version":"7"})", "failed to decode desired state: ", false},
      {200, R"({"version":7.5})", "failed to decode desired state: ", false},
      {200, R"({"config":[1]})", "failed to decode desired state: ", false},
      {500, R"({"version":1,"config":{"os":{}}})", "server error: 500 Internal Server Error", false},
      {401, R"({"version":1,"config":{"os":{}}})", "server error: 401 Unauthorized", false},
      {201, R"({"version":1,"config":{"os":{}}})", "server error: 201 Created", false},
      {503, "", "server error: 503 Service Unavailable", false},
      {204, "", "server error: 204 No Content", false},
  };
  Peer peer;
  Client client(peer, "key");
  for (const auto& c : cases) {
    peer.answerWith(c.status, c.body);
    testing::CapturedOutput out;
    auto r = client.api->GetDesiredState({});
    const std::string log = out.log();
    const std::string label = std::to_string(c.status) + " " + c.body;
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << label << ": " << r.error().message();
      EXPECT_EQ(r->has_value(), c.hasState) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error)) << label;
    }
    // Both checks compare a search result with notFound: a 404 logs the fallback line and no
    // response line, and every other status in the table does the opposite, including those that
    // end in an error.
    const bool notFound = c.status == 404;
    EXPECT_EQ(log.find(" Server does not support desired state API, falling back to legacy mode\n") != std::string::npos,
              notFound)
        << label;
    EXPECT_EQ(log.find("DESIRED STATE RESPONSE") == std::string::npos, notFound) << label;
  }
  // Case folding reads "Version" and "CONFIG".
  peer.answerWith(200, R"({"Version":2,"CONFIG":{"a":1}})");
  auto r = client.api->GetDesiredState({});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->Version, 2);
  // Whole numbers inside the configuration come out of JSON as doubles, so 1 compares as 1.0.
  EXPECT_EQ((*r)->Config->at("a"), Value(1.0));
}

TEST(ReconciliationReport, IsJsonInFieldOrderAndTakenByStatus) {
  Peer peer;
  Client client(peer, "the-key");
  // The two results differ so that optional fields show both ways: a list of changes against none,
  // which is written as null, and an empty error, which is left out, against one that is written.
  // An empty oldValue stays in the text.
  std::vector<ReconciliationResult> results{
      ReconciliationResult{"apt", std::vector<ChangeRecord>{{"install", "curl", Value(""), Value("8.0"), true, ""}},
                           true, ""},
      ReconciliationResult{"os", std::nullopt, false, "Invalid configuration: bad"},
  };

  const int64_t before = nowSeconds();
  ASSERT_TRUE(client.api->ReportReconciliationResults(7, results));
  const std::string prefix =
      R"({"agent_id":"agent-\"1\"","auth_key":"the-key","version":7,"results":[)"
      R"({"moduleName":"apt","changesApplied":[{"action":"install","resource":"curl","oldValue":"","newValue":"8.0","success":true}],"success":true},)"
      R"({"moduleName":"os","changesApplied":null,"success":false,"errorMessage":"Invalid configuration: bad"}],"timestamp":)";
  EXPECT_EQ(peer.body.substr(0, prefix.size()), prefix);
  EXPECT_GE(trailingTimestamp(peer.body), before) << peer.body;
  EXPECT_EQ(peer.contentType, "application/json");

  // Unlike the desired state request, a report also accepts 204 and 302. A 404 succeeds too but
  // leaves a line in the log. Where logged is null, the log must be completely empty, also for the
  // rows that fail.
  struct Case {
    int status;
    const char* error;  // nullptr: success
    const char* logged;
  } cases[] = {
      {200, nullptr, nullptr},
      {204, nullptr, nullptr},
      {302, nullptr, nullptr},  // no Location: the answer itself
      {404, nullptr, " Server does not support reconciliation results API\n"},
      {400, "server error: 400 Bad Request", nullptr},
      {502, "server error: 502 Bad Gateway", nullptr},
  };
  for (const auto& c : cases) {
    // A 204 answer carries no body; one that did would corrupt the reused
    // connection for the next request.
    peer.answerWith(c.status, c.status == 204 ? "" : "{}");
    testing::CapturedOutput out;
    auto st = client.api->ReportReconciliationResults(1, results);
    const std::string log = out.log();
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.status << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
    }
    if (c.logged != nullptr) EXPECT_THAT(log, HasSubstr(c.logged));
    else EXPECT_EQ(log, "") << c.status;
  }
}

TEST(ReconciliationReport, UnencodableResultsAreNotSent) {
  Peer peer;
  Client client(peer, "k");
  // NaN has no form in JSON, so encoding fails before a request exists. Peer's body is still in
  // its initial empty state afterwards, which shows that nothing was sent.
  std::vector<ReconciliationResult> results{ReconciliationResult{
      "apt", std::vector<ChangeRecord>{{"set", "x", Value(), Value(std::nan("")), true, ""}}, true, ""}};
  auto st = client.api->ReportReconciliationResults(1, results);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to marshal results: json: unsupported value: NaN");
  EXPECT_EQ(peer.body, "");

  // The same for a NaN nested inside the state. The prefix differs, "request" here and "results"
  // above, so the message tells which of the two calls failed.
  ValueMap state{{"os", Value(ValueMap{{"load", Value(std::nan(""))}})}};
  auto d = client.api->GetDesiredState(state);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "failed to marshal request: json: unsupported value: NaN");
  EXPECT_EQ(peer.body, "");
}

}  // namespace
}  // namespace halvora
