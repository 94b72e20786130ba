/*
 * Drives ApiService through registration, update, logs configuration, metrics and raw requests,
 * and checks both what goes on the wire and how each answer becomes a value or an exact error
 * text. Most tests talk to a DevServer process and read back the requests it recorded; those that
 * need a particular status or body put a FakeHttpTransport in its place. Agent builds the settings
 * first and the service is constructed on them, so the agent has to outlive the service. A
 * server's recorded requests add up over a whole test, so a test with several calls looks at the
 * last entry or counts the running total.
 */
#include "services/api/api_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/fake_http_transport.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::DevServer;
using testing::FakeHttpTransport;
using testing::httpAnswer;
using testing::TempDir;

// A settings service over an in-memory configuration in a temp directory.
struct Agent {
  // Declared before settings, so it is destroyed after them: the settings object is gone before
  // the directory that holds its configuration path.
  TempDir dir;
  std::unique_ptr<SettingsService> settings;
  // The key, id and group key are fixed, because tests look for these very values in requests. An
  // empty protocol or ca leaves that setting empty, which is itself a case under test.
  explicit Agent(const std::string& address, const std::string& protocol = "", const std::string& ca = "") {
    Config c;
    c.Server.Address = address;
    c.Server.Protocol = protocol;
    c.Server.Ca = ca;
    c.Server.Key = "key-1";
    c.Id = "agent-1";
    c.GroupKey = "group-1";
    settings = std::make_unique<SettingsService>(c, dir.file("halvora_agent.yaml"));
  }
};

// Group key and id match what Agent configures. The data mixes a nested map, a number and a list,
// so one round trip covers each of these shapes in both encodings.
RegistrationDto registration() {
  RegistrationDto r;
  r.Data = ValueMap{{"os", Value(ValueMap{{"hostname", Value("h")}, {"cores", Value(8)}})},
                    {"modules", Value::strings({"os"})}};
  r.GroupKey = "group-1";
  r.Id = "agent-1";
  return r;
}

// A missing header gives a reference to a shared null value, so callers can compare the result or
// ask isNull() without checking a pointer. Otherwise the reference points into request, which must
// stay alive while the result is used.
const Value& header(const Value& request, const std::string& name) {
  static const Value none;
  const Value* h = request.find("headers");
  const Value* v = h != nullptr ? h->find(name) : nullptr;
  return v != nullptr ? *v : none;
}

TEST(ApiServiceProtocol, RegistrationRoundTripInBothEncodings) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  // Only the exact lower-case "json" selects JSON in these rows; "JSON" gets MessagePack, just as
  // an empty protocol does.
  struct Case {
    const char* protocol;
    const char* contentType;
  } cases[] = {
      {"", "application/x-msgpack"},
      {"messagepack", "application/x-msgpack"},
      {"JSON", "application/x-msgpack"},
      {"json", "application/json"},
  };
  // The server is shared by all rows, so its request list grows 1, 2, 3, 4. Checking the size in
  // each round proves that one SendRegister makes one request and that back() belongs to this row.
  size_t seen = 0;
  for (const auto& c : cases) {
    Agent agent(server.url(), c.protocol);
    ApiService api(*agent.settings);
    EXPECT_EQ(api.encoder().GetContentType(), c.contentType);
    auto answer = api.SendRegister(registration());
    // The text after << is evaluated only when the assertion fails, so error() is not read on a
    // successful answer. The other tests rely on this too.
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->AuthKey.size(), 48u);
    EXPECT_EQ(answer->CA, "");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++seen);
    const Value& req = requests.back();
    EXPECT_EQ(*req.findString("method"), "POST");
    EXPECT_EQ(*req.findString("path"), "/api/registration");
    EXPECT_EQ(header(req, "Content-Type"), Value(c.contentType)) << c.protocol;
    EXPECT_EQ(header(req, "Accept"), Value(c.contentType)) << c.protocol;
    // The server decoded the body in the encoding the header named.
    auto expected = parseJson(R"({"data":{"modules":["os"],"os":{"cores":8,"hostname":"h"}},"groupKey":"group-1","id":"agent-1"})");
    EXPECT_EQ(*req.find("body"), *expected) << c.protocol;
  }
}

TEST(ApiServiceProtocol, UpdateCarriesQueuedTasksAndStateOnce) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  for (const std::string protocol : {"json", "messagepack"}) {
    // Both queue files are written again in each round, because the round's first update uses up
    // what was queued.
    server.writeData("queue/tasks.json",
                     R"({"t1":{"id":"1","module":"clamav","command":"scan","data":{"limit":3,"path":"/"}}})");
    server.writeData("queue/state.json", R"({"filewatch":{"exclude_patterns":["*.log"]}})");
    Agent agent(server.url(), protocol);
    ApiService api(*agent.settings);
    UpdateDto u{"agent-1", "key-1", ValueMap{{"modules", Value(ValueList{})}}};
    auto answer = api.SendUpdate(u);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->Tasks.count("t1"), 1u);
    const Task& t = answer->Tasks.at("t1");
    EXPECT_EQ(t.Module, "clamav");
    EXPECT_EQ(t.Command, "scan");
    const Value& limit = t.Data->at("limit");
    EXPECT_EQ(limit.toInt64(), 3);
    // The same 3 arrives as a double through JSON and as an integer through MessagePack. Code that
    // reads task data should go through toInt64(), which gives 3 for both, and not depend on the
    // stored kind.
    EXPECT_EQ(limit.isDouble(), protocol == "json") << protocol;
    ASSERT_TRUE(answer->State.has_value());
    EXPECT_NE(answer->State->find("filewatch"), answer->State->end());

    // The same update sent again finds nothing queued. The two fields show this differently: Tasks
    // is an empty container, while State has no value at all.
    auto again = api.SendUpdate(u);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->Tasks.empty());
    EXPECT_FALSE(again->State.has_value());
  }
}

// The answer is stored in the configuration file: one over the bounds would
// make the file too large to read back at the next start.
TEST(ApiServiceRegistration, AnswerFieldsAreBounded) {
  struct Case {
    const char* name;
    // The error texts give the bounds in numbers: 65536 bytes for the key and 1048576 for the CA.
    // A size equal to its bound is accepted, and one byte more is refused. Each refused row has
    // only one field over its bound, so the message can name just that one.
    size_t keyBytes, caBytes;
    const char* error;  // "" when accepted
  } cases[] = {
      {"both at their bounds", kMaxRegistrationKeyBytes, kMaxRegistrationCaBytes, ""},
      {"key one byte over", kMaxRegistrationKeyBytes + 1, 10,
       "registration answer refused: authKey of 65537 bytes is longer than 65536 bytes"},
      {"ca one byte over", 10, kMaxRegistrationCaBytes + 1,
       "registration answer refused: ca of 1048577 bytes is longer than 1048576 bytes"},
      {"ca of 5 MB", 10, 5'000'000, "registration answer refused: ca of 5000000 bytes is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // The filler letters need no JSON escapes, so the decoded fields have exactly keyBytes and
    // caBytes characters.
    const std::string body = R"({"authKey":")" + std::string(c.keyBytes, 'k') + R"(","ca":")" +
                             std::string(c.caBytes, 'c') + R"("})";
    auto transport = std::make_shared<FakeHttpTransport>();
    // Any other URL gets 404, so the accepted row also proves the path. The handler holds body by
    // reference, which works because the calls are made within the same loop round.
    transport->handler = [&body](const HttpRequest& r) {
      return Result<HttpResponse>(httpAnswer(r.url == "http://server.test/api/registration" ? 200 : 404, body,
                                             {{"Content-Type", "application/json"}}));
    };
    Agent agent("http://server.test", "json");
    ApiService api(*agent.settings, transport);
    auto answer = api.SendRegister(registration());
    if (*c.error == '\0') {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
      EXPECT_EQ(answer->AuthKey.size(), c.keyBytes);
      EXPECT_EQ(answer->CA.size(), c.caBytes);
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().message(), c.error) << c.name;
    }
  }
}

TEST(ApiServiceStatus, OnlyTwoHundredIsSuccess) {
  // Even 201 and 204 are refused, although HTTP counts them as successes. The message is the
  // status, a space and the answer's body; the empty body of 204 therefore leaves the message
  // ending in that space.
  struct Case {
    int status;
    const char* error;
  } cases[] = {
      {201, "expect status code 200 got 201 devserver status 201"},
      {204, "expect status code 200 got 204 "},
      {404, "expect status code 200 got 404 devserver status 404"},
      {500, "expect status code 200 got 500 devserver status 500"},
  };
  for (const auto& c : cases) {
    // Answers as the development server's /status/N does.
    auto transport = std::make_shared<FakeHttpTransport>();
    transport->handler = [&c](const HttpRequest&) {
      return Result<HttpResponse>(
          httpAnswer(c.status, c.status == 204 ? "" : "devserver status " + std::to_string(c.status)));
    };
    Agent agent("http://server.test");
    ApiService api(*agent.settings, transport);
    auto answer = api.SendRegister(registration());
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error().message(), c.error);
  }
}

TEST(ApiServiceStatus, EmptyBodyWithTwoHundredIsTheDecodersError) {
  auto transport = std::make_shared<FakeHttpTransport>();
  transport->handler = [](const HttpRequest&) { return Result<HttpResponse>(httpAnswer(200, "")); };
  // A 200 passes the status check, so the empty body reaches the decoder, and its error comes back
  // without a prefix. The wording depends on the encoding: the JSON decoder reports an unexpected
  // end, the MessagePack one plain EOF.
  for (const auto& [protocol, error] : {std::pair{"json", "unexpected end of JSON input"}, std::pair{"", "EOF"}}) {
    Agent agent("http://server.test", protocol);
    ApiService api(*agent.settings, transport);
    auto answer = api.SendRegister(registration());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), error);
  }
}

TEST(ApiServiceTransport, FourRedirectsAreFollowedAndTheFifthRefused) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  {
    // Four redirects make five requests: the path starts as /redirect/4/api/registration and the
    // fifth request arrives at /api/registration.
    Agent agent(server.url() + "/redirect/4");
    ApiService api(*agent.settings);
    auto answer = api.SendRegister(registration());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_FALSE(answer->AuthKey.empty());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(*requests[0].findString("path"), "/redirect/4/api/registration");
    EXPECT_EQ(*requests[4].findString("path"), "/api/registration");
    // 307 keeps the method and the body.
    EXPECT_EQ(*requests[4].findString("method"), "POST");
    EXPECT_EQ(*requests[4].find("body")->findString("groupKey"), "group-1");
  }
  {
    Agent agent(server.url() + "/redirect/5");
    ApiService api(*agent.settings);
    auto answer = api.SendRegister(registration());
    ASSERT_FALSE(answer);
    // The URL in the message is the target of the refused fifth redirect, not the address the
    // agent was configured with.
    EXPECT_EQ(answer.error().message(), "Post \"" + server.url() + "/api/registration\": stopped after 5 redirects");
    // Five requests were made; the sixth never was.
    EXPECT_EQ(server.requests().size(), 5u + 5u);
  }
}

TEST(ApiServiceTransport, AddressIsConcatenatedWithThePath) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  // The path is appended to the address as it stands, with no joining of slashes. An address
  // ending in "/" gives "//api/registration", which the server does not know, so the address has
  // to be configured without the final slash.
  Agent agent(server.url() + "/");
  ApiService api(*agent.settings);
  auto answer = api.SendRegister(registration());
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("expect status code 200 got 404 ")) << answer.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*server.requests()[0].findString("path"), "//api/registration");
}

TEST(ApiServiceTransport, TransportErrorsNameMethodAndUrl) {
  // Nothing is expected to listen on port 1, so connecting fails. Only the start of the message is
  // compared, as the reason after the URL comes from the layers below.
  Agent agent("http://127.0.0.1:1");
  ApiService api(*agent.settings);
  auto answer = api.SendUpdate(UpdateDto{});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message().starts_with("Post \"http://127.0.0.1:1/api/update\": "))
      << answer.error().message();
  auto cfg = api.GetLogsConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(cfg.error().message().starts_with("Get \"http://127.0.0.1:1/api/logs/config\": "))
      << cfg.error().message();

  // Without a scheme the address fails while the URL is parsed, before there is a request, so the
  // message starts with "parse" and not with the method. The path has already been appended by
  // then.
  Agent bad("not a url");
  ApiService badApi(*bad.settings);
  auto r = badApi.SendUpdate(UpdateDto{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse \"not a url/api/update\": ")) << r.error().message();
}

TEST(ApiServiceTransport, KeyIsReadAtEachCall) {
  Agent agent("http://127.0.0.1:1");
  ApiService api(*agent.settings);
  EXPECT_TRUE(api.IsRegistered());
  // Clearing the credentials through the settings changes the answer of a service that was built
  // earlier, so the service must not keep its own copy of the key. No request is made here.
  agent.settings->setCredentials("", "");
  EXPECT_FALSE(api.IsRegistered());
}

TEST(ApiServiceTransport, SharedByManyThreads) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  Agent agent(server.url());
  ApiService api(*agent.settings);
  // Threads only count successes here, and the assertions run on the main thread after every join.
  // With 6 threads of 10 updates, 60 successes and 60 recorded requests mean that no call failed,
  // got lost or was sent twice.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (api.SendUpdate(UpdateDto{"agent-1", "key-1", {}})) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_EQ(server.requests().size(), 60u);
}

TEST(ApiServiceLogsConfig, BareGetWithOnlyAccept) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  // Written once for both rounds: unlike the update queue, this file is still there for the second
  // GET.
  server.writeData("logs_config.json",
                   R"({"enabled":true,"watched_files":[{"path":"/var/log/syslog","labels":{"job":"sys"},"enabled":true}]})");
  for (const std::string protocol : {"", "json"}) {
    Agent agent(server.url(), protocol);
    ApiService api(*agent.settings);
    auto cfg = api.GetLogsConfig();
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->Enabled);
    ASSERT_TRUE(cfg->WatchedFiles.has_value());
    ASSERT_EQ(cfg->WatchedFiles->size(), 1u);
    EXPECT_EQ((*cfg->WatchedFiles)[0].Path, "/var/log/syslog");
    EXPECT_EQ((*cfg->WatchedFiles)[0].Labels.at("job"), "sys");

    // Taken as a copy, so it does not depend on the lifetime of the list that requests() returned.
    const Value req = server.requests().back();
    EXPECT_EQ(*req.findString("method"), "GET");
    EXPECT_EQ(*req.findString("path"), "/api/logs/config");
    EXPECT_EQ(header(req, "Accept"), Value(api.encoder().GetContentType()));
    EXPECT_TRUE(header(req, "Content-Type").isNull());
    // The recorded request has no query member at all, whereas body is present with a null value;
    // hence a pointer check here and isNull() on the next line.
    EXPECT_EQ(req.find("query"), nullptr);
    EXPECT_TRUE(req.find("body")->isNull());
    // Nothing identifies the agent: no key, no id, anywhere in the request.
    auto text = toJson(req);
    // Searching the whole request as text finds the key or the id wherever it might appear, be it
    // path, header or body.
    EXPECT_EQ(text->find("key-1"), std::string::npos);
    EXPECT_EQ(text->find("agent-1"), std::string::npos);
  }
}

TEST(ApiServiceMetrics, StatusMustBeSuccess) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  Agent agent(server.url());
  ApiService api(*agent.settings);
  AgentMetricsSubmission s;
  s.HostID = "agent-1";
  s.Hostname = "h";
  s.AuthKey = "key-1";
  s.Metrics = {MetricFamily{"halvora_x_total", "counter", "help", {MetricSample{{{"a", "b"}}, 2}}}};
  ASSERT_TRUE(api.SendMetrics(s));
  auto stored = server.stored("metrics");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*stored[0].findString("host_id"), "agent-1");
  EXPECT_EQ(stored[0].find("metrics")->asList().size(), 1u);
  // A copy of the first submission with only the metrics removed, so the list is the sole
  // difference between the two stored entries.
  AgentMetricsSubmission none = s;
  none.Metrics.clear();
  ASSERT_TRUE(api.SendMetrics(none));
  stored = server.stored("metrics");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(*stored[1].find("metrics"), Value(ValueList{})) << "nothing counted is an empty list, not null";

  // The status is compared with regard to case, so "Success" is a failure, and so is an answer
  // without a status. When the server sends no message, the error ends after the colon and space.
  struct Case {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"({"status":"error","message":"bad samples"})", "server reported failure when processing metrics: bad samples"},
      {R"({"status":"Success"})", "server reported failure when processing metrics: "},
      {R"({})", "server reported failure when processing metrics: "},
  };
  for (const auto& c : cases) {
    server.writeData("metrics_response.json", c.answer);
    auto st = api.SendMetrics(s);
    ASSERT_FALSE(st) << c.answer;
    EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST(ApiServiceRawRequest, AlwaysJsonAndAnyStatus) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  Agent agent(server.url(), "messagepack");
  ApiService api(*agent.settings);
  auto r = api.doRequest("POST", "/api/desired-state", R"({"agent_id":"agent-1"})");
  ASSERT_TRUE(r) << r.error().message();
  // A 404 is a successful Result here: doRequest hands back the status and leaves judging it to
  // the caller, unlike SendRegister, which turns it into an error.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->statusLine, "404 Not Found");
  const Value req = server.requests().back();
  EXPECT_EQ(header(req, "Content-Type"), Value("application/json"));
  EXPECT_EQ(header(req, "Accept"), Value("application/json"));
  EXPECT_EQ(*req.find("body")->findString("agent_id"), "agent-1");

  // With this file in place the same endpoint answers 200. The body is returned as undecoded text,
  // with config before version although the file has them the other way round.
  server.writeData("desired_state.json", R"({"version":7,"config":{"os":{"timezone":"UTC"}}})");
  r = api.doRequest("POST", "/api/desired-state", "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"config":{"os":{"timezone":"UTC"}},"version":7})");
}

class ApiServiceTls : public ::testing::Test {
 protected:
  ApiServiceTls() : server_(HALVORA_DEVSERVER_BINARY, {"--tls"}) {}
  // This is the path of the CA file, not its contents. It serves both as the agent's Ca setting
  // and as the CA expected in the registration answer.
  std::string ca() const { return server_.dataDir() + "/data/tls/ca.pem"; }
  DevServer server_;
};

TEST_F(ApiServiceTls, PrivateCaIsTrusted) {
  Agent agent(server_.url(), "", ca());
  testing::CapturedOutput out;
  ApiService api(*agent.settings);
  // The CA file is loaded while the service is constructed, so a problem with it would already be
  // in the log at this point, before any request.
  EXPECT_EQ(out.log(), "");
  auto answer = api.SendRegister(registration());
  ASSERT_TRUE(answer) << answer.error().message();
  // The server hands out the CA that vouches for it.
  EXPECT_EQ(answer->CA, ca());
}

TEST_F(ApiServiceTls, UnusableCaFileFallsBackToTheSystemStore) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string warning;
  } cases[] = {
      {dir.write("empty.pem", "no certificates here\n"), "failed to parse CA certificate"},
      {dir.file("absent.pem"),
       "failed to read CA certificate: open " + dir.file("absent.pem") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    Agent agent(server_.url(), "", c.path);
    // Capturing has to start before the service is built, since the constructor writes the
    // warning. An unusable file does not make construction fail; it only shows in the log and in
    // the refused connection afterwards.
    testing::CapturedOutput out;
    ApiService api(*agent.settings);
    std::string log = out.log();
    EXPECT_NE(log.find(" Warning: failed to load custom CA certificate: " + c.warning + "\n"), std::string::npos)
        << log;
    // The system store does not know the private CA.
    auto answer = api.SendRegister(registration());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with("Post \"" + server_.url() + "/api/registration\": "))
        << answer.error().message();
  }
}

TEST_F(ApiServiceTls, OnlyTheConfiguredCaIsTrusted) {
  DevServer other(HALVORA_DEVSERVER_BINARY, {"--tls"});
  // This CA file is readable and well formed but belongs to the other server, so it loads and the
  // failure comes from certificate verification during the connection.
  Agent agent(server_.url(), "", other.dataDir() + "/data/tls/ca.pem");
  ApiService api(*agent.settings);
  auto answer = api.SendRegister(registration());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("certificate"), std::string::npos) << answer.error().message();
}

}  // namespace
}  // namespace halvora
