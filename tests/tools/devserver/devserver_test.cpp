// The development management server as the tests and a person use it.
#include <gtest/gtest.h>

#include "core/http/http_client.h"
#include "core/json.h"
#include "services/encoder/msgpack_encoder.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::DevServer;

// Sends one request with a client of its own. A transport error fails the test without ending it:
// the caller gets a default HttpResponse, and its own checks still run.
HttpResponse send(const std::string& method, const std::string& url, std::optional<std::string> body = std::nullopt,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::optional<BasicAuth> auth = std::nullopt) {
  auto client = std::move(*HttpClient::create({}));
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.auth = std::move(auth);
  auto r = client->Do(req);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : HttpResponse{};
}

TEST(DevServerFlags, HelpAndErrors) {
  auto help = testing::runCaptured({HALVORA_DEVSERVER_BINARY, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"--port", "--data", "--tls", "--loki-user", "--loki-password", "--desired-state-status"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  // 70000 lies above 65535, the highest TCP port. Usage errors must exit with 2 and name the
  // offending value or flag on standard error.
  auto bad = testing::runCaptured({HALVORA_DEVSERVER_BINARY, "--port", "70000"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("invalid value \"70000\" for --port"), std::string::npos) << bad.err;
  auto unknown = testing::runCaptured({HALVORA_DEVSERVER_BINARY, "--bogus"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown flag: --bogus"), std::string::npos) << unknown.err;
}

TEST(DevServerLoki, PushNeedsTheConfiguredCredentials) {
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--loki-user", "agent", "--loki-password", "s3cret"});
  const std::string url = server.url() + "/loki/api/v1/push";
  const std::string body = R"({"streams":[{"stream":{"job":"syslog"},"values":[["1700000000000000000","line"]]}]})";
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  // Three pushes differ only in their credentials: none, a wrong password, the right one. Just the
  // last may be stored, which the size check below relies on.
  EXPECT_EQ(send("POST", url, body, json).status, 401);
  EXPECT_EQ(send("POST", url, body, json, BasicAuth{"agent", "wrong"}).status, 401);
  EXPECT_EQ(send("POST", url, body, json, BasicAuth{"agent", "s3cret"}).status, 204);
  auto streams = server.stored("loki");
  ASSERT_EQ(streams.size(), 1u);
  // Compares parsed values, so the spacing of the stored file does not matter.
  EXPECT_EQ(streams[0], *parseJson(body));
  // The stored requests never show the credentials.
  int withAuth = 0;
  // Refused requests are recorded too, so this loop sees all three pushes.
  for (const auto& req : server.requests()) {
    const Value* auth = req.find("headers")->find("Authorization");
    if (auth != nullptr) {
      ++withAuth;
      EXPECT_EQ(*auth, Value("Basic (hidden)"));
    }
  }
  // Two of the three pushes carried an Authorization header. The count also proves that the check
  // inside the loop ran at all.
  EXPECT_EQ(withAuth, 2);
}

// Without the Loki flags there is nothing to match against, so even a request that carries
// credentials must get 401.
TEST(DevServerLoki, WithoutCredentialsEveryPushIsRefused) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  EXPECT_EQ(send("POST", server.url() + "/loki/api/v1/push", R"({"streams":[]})",
                 {{"Content-Type", "application/json"}}, BasicAuth{"", ""})
                .status,
            401);
}

// Queues a task and a state through the admin routes, then sends the same update twice. The first
// answer must deliver both, the second neither, which shows that delivery empties the queue.
TEST(DevServerQueue, AdminTasksReachTheNextUpdateOnce) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  EXPECT_EQ(send("POST", server.url() + "/admin/tasks", R"([{"module":"os","command":"command1","data":{"n":2}}])")
                .status,
            200);
  EXPECT_EQ(send("POST", server.url() + "/admin/state", R"({"loki":{"endpoint":"http://127.0.0.1:1"}})").status, 200);

  MessagePackEncoder mp;
  // The update needs a key to be accepted; the last request of this test leaves it out and expects
  // 401.
  const std::string update = *mp.Marshal(Value(ValueMap{{"id", Value("a")}, {"authKey", Value("k")}}));
  const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/x-msgpack"},
                                                                  {"Accept", "application/x-msgpack"}};
  auto r = send("POST", server.url() + "/api/update", update, headers);
  // Fatal, unlike most checks here, because the following lines decode the body of this answer.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("Content-Type"), "application/x-msgpack");
  Value answer;
  ASSERT_TRUE(mp.Unmarshal(r.body, answer));
  // The posted task had no id; the server names the first one task-1 and uses that as the map key.
  const Value* task = answer.find("tasks")->find("task-1");
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(*task->findString("module"), "os");
  // Numbers from the queue files travel as integers in MessagePack.
  EXPECT_TRUE(task->find("data")->find("n")->isInt());
  EXPECT_NE(answer.find("state")->find("loki"), nullptr);

  r = send("POST", server.url() + "/api/update", update, headers);
  ASSERT_TRUE(mp.Unmarshal(r.body, answer));
  // With nothing queued, tasks is still present as an empty map, while state is left out
  // altogether.
  EXPECT_EQ(*answer.find("tasks"), Value(ValueMap{}));
  EXPECT_EQ(answer.find("state"), nullptr);

  // An update without a key is refused.
  r = send("POST", server.url() + "/api/update", *mp.Marshal(Value(ValueMap{})), headers);
  EXPECT_EQ(r.status, 401);
}

// The fixed status replaces only the code of the answer. The server still does its work: the 500
// carries the desired state from the data directory, and the result answered with 404 is stored
// all the same.
TEST(DevServerDesiredState, StatusCanBeFixedForTests) {
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--desired-state-status", "500", "--reconciliation-status", "404"});
  // Written after the server has started, so the file has to be read when the request arrives.
  server.writeData("desired_state.json", R"({"version":3})");
  const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
  auto r = send("POST", server.url() + "/api/desired-state", "{}", json);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"version":3})");
  r = send("POST", server.url() + "/api/reconciliation-result", R"({"version":3,"results":[]})", json);
  EXPECT_EQ(r.status, 404);
  ASSERT_EQ(server.stored("reconciliation").size(), 1u);
}

TEST(DevServerRequests, UndecodableBodiesAreRefusedAndStillRecorded) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  // MessagePack reserves the byte 0xc1 as never used, so this body cannot be decoded although its
  // content type is supported: 400. The next request has an unsupported type instead: 415.
  auto r = send("POST", server.url() + "/api/registration", "\xc1", {{"Content-Type", "application/x-msgpack"}});
  EXPECT_EQ(r.status, 400);
  r = send("POST", server.url() + "/api/registration", "<xml/>", {{"Content-Type", "text/xml"}});
  EXPECT_EQ(r.status, 415);
  auto requests = server.requests();
  // Fatal, since the lines below index into the list. Requests come back in order of arrival, so
  // index 1 is the XML one, kept as raw text together with the status it was answered with.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[1].findString("raw_body"), "<xml/>");
  EXPECT_EQ(requests[1].find("status")->toInt64(), 415);
}

}  // namespace
}  // namespace halvora
