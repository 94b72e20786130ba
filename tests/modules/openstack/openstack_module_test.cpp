// The openstack module against a local metadata stub.
#include "modules/openstack/openstack_module.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "core/http/http_client.h"
#include "core/json.h"
#include "support/captured_output.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora::openstack {
namespace {

using testing::CapturedOutput;
using testing::LocalHttpServer;

// Each test's own client: its kept connections close when it goes, so a
// test server stops at once instead of waiting out the keep-alive.
std::unique_ptr<HttpClient> newClient() { return std::move(*HttpClient::create({})); }

// The context holds only a plain pointer to the client, so the client has to outlive the returned
// module.
std::unique_ptr<OpenStackModule> newModule(const std::string& baseUrl, HttpClient& http) {
  ModuleContext context;
  context.http = &http;
  return std::move(*NewOpenStackModule(context, {.baseUrl = baseUrl}));
}

// A full metadata answer. "network_config" is an extra member which the module does not carry
// over: it is absent from the JSON expected in KeepsTheFirstGoodDocument.
constexpr const char* kDocument = R"({
  "random_seed": "c2VlZA==", "uuid": "7f1e-42", "availability_zone": "nova",
  "keys": [{"data": "ssh-ed25519 AAAA", "type": "ssh", "name": "ops"}],
  "hostname": "web-1.novalocal", "launch_index": 2, "meta": {"role": "web"},
  "devices": [{"type": "nic", "bus": "pci", "address": "0000:00:03.0", "mac": "fa:16:3e:00:00:01",
               "serial": "", "path": "", "tags": ["frontend"]}],
  "project_id": "p-9", "public_keys": {"ops": "ssh-ed25519 AAAA"}, "name": "web-1",
  "network_config": {"content_path": "/content/0000"}
})";

// A metadata service together with a module that asks it. Members are destroyed in reverse order,
// so the module goes before the client it points to, and the server goes last. The counters are
// atomic because the handler runs on the server's thread while the test reads them. body is a
// plain string and must be set before the module makes its first request.
struct Stub {
  LocalHttpServer server;
  std::atomic<int> requests{0};
  std::atomic<int> status{200};
  std::string body = kDocument;
  std::unique_ptr<HttpClient> http = newClient();  // destroyed after the module, before the server
  std::unique_ptr<OpenStackModule> module;

  Stub() {
    // The handler reads status and body at the time of the request, so a test can change them
    // after the Stub is built.
    server.server().Get(std::string(kMetadataPath), [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = status;
      res.set_content(body, "application/json");
    });
    server.start();
    // The base ends in a slash here, while other tests pass one without it; both forms have to
    // reach the same path.
    module = newModule(server.url() + "/", *http);
  }
};

// The module only reports data. It has no commands, accepts a desired state of whatever shape and
// reconciles by doing nothing, which counts as success. ChangesApplied is then present but empty,
// and not missing.
TEST(OpenStackModule, Surface) {
  Stub s;
  EXPECT_EQ(s.module->GetName(), "openstack");
  EXPECT_TRUE(s.module->CanRun());
  auto commands = s.module->GetCommands();
  ASSERT_TRUE(commands);
  EXPECT_TRUE(commands->empty());
  EXPECT_TRUE(s.module->ValidateDesiredState(Value("anything")));
  auto r = s.module->ReconcileToDesiredState(Value(ValueMap{{"x", Value(1)}}));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->ModuleName, "openstack");
  EXPECT_TRUE((*r)->Success);
  ASSERT_TRUE((*r)->ChangesApplied);
  EXPECT_TRUE((*r)->ChangesApplied->empty());
}

// The 500 case carries a good document, so the status alone must cause the refusal. The later
// bodies are not JSON, JSON that is no object, and objects with a member of the wrong type; one
// wrong member spoils the whole document.
TEST(OpenStackModule, FailedAnswersGiveNothingAndAreAskedAgain) {
  struct Case {
    int status;
    std::string body;
    std::string console;  // the start of it
  } cases[] = {
      {404, "not here", "Request failed with status code: 404"},
      {500, kDocument, "Request failed with status code: 500"},
      {200, "<html>", "Error unmarshaling JSON: "},
      {200, "[1, 2]", "Error unmarshaling JSON: "},
      {200, R"({"launch_index": "two"})", "Error unmarshaling JSON: "},
      {200, R"({"meta": {"n": 1}})", "Error unmarshaling JSON: "},
  };
  for (const auto& c : cases) {
    Stub s;
    s.status = c.status;
    s.body = c.body;
    CapturedOutput out;
    EXPECT_TRUE(s.module->CollectModuleData().empty()) << c.body;
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the prefix is the parser's own wording and is left open.
    EXPECT_EQ(out.console().rfind(c.console, 0), 0u) << out.console();
    EXPECT_EQ(out.console().find('\n'), std::string::npos) << "no line end: " << out.console();
    EXPECT_EQ(out.log(), "");
    auto state = s.module->GetCurrentState();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, Value(ValueMap{}));
    // One request comes from CollectModuleData and one from GetCurrentState. A cached failure
    // would leave the count at 1.
    EXPECT_EQ(s.requests, 2) << "a failed attempt leaves nothing behind";
  }
}

TEST(OpenStackModule, KeepsTheFirstGoodDocument) {
  Stub s;
  ValueMap first = s.module->CollectModuleData();
  ASSERT_EQ(first.size(), 1u);
  const Value& doc = first.at("metadata");
  ASSERT_TRUE(doc.isRecord());
  auto json = toJson(doc);
  ASSERT_TRUE(json);
  // The comparison is on the text, so it also fixes the order of the members and shows that empty
  // strings such as "serial" are written out.
  EXPECT_EQ(*json,
            R"({"random_seed":"c2VlZA==","uuid":"7f1e-42","availability_zone":"nova",)"
            R"("keys":[{"data":"ssh-ed25519 AAAA","type":"ssh","name":"ops"}],"hostname":"web-1.novalocal",)"
            R"("launch_index":2,"meta":{"role":"web"},"devices":[{"type":"nic","bus":"pci","address":"0000:00:03.0",)"
            R"("mac":"fa:16:3e:00:00:01","serial":"","path":"","tags":["frontend"]}],"project_id":"p-9",)"
            R"("public_keys":{"ops":"ssh-ed25519 AAAA"},"name":"web-1"})");

  // With the server gone, the same data can only come from what the module has kept. The count of
  // 1 confirms that nothing was asked again.
  s.server.stop();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.module->CollectModuleData(), first);
  EXPECT_EQ(s.requests, 1);
}

TEST(OpenStackModule, MissingMembersKeepTheirEmptyValues) {
  Stub s;
  s.body = R"({"uuid": "u", "launch_index": 0})";
  ValueMap data = s.module->CollectModuleData();
  ASSERT_TRUE(data.contains("metadata"));
  MetadataResponse doc;
  // Turning the value back into the struct shows that absent lists and maps come out empty and do
  // not make the conversion fail.
  ASSERT_TRUE(fromValue(data.at("metadata"), doc));
  EXPECT_EQ(doc.Uuid, "u");
  EXPECT_EQ(doc.LaunchIndex, 0);
  EXPECT_TRUE(doc.Devices.empty());
  EXPECT_TRUE(doc.Keys.empty());
  EXPECT_TRUE(doc.Meta.empty());
}

// {"<member>":[item,item,...]}
std::string listOf(std::string_view member, std::string_view item, size_t n) {
  std::string s = "{\"" + std::string(member) + "\":[";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ',';
    s += item;
  }
  return s + "]}";
}

// {"<member>":{"k0":"v","k1":"v",...}}
std::string mapOf(std::string_view member, size_t n) {
  std::string s = "{\"" + std::string(member) + "\":{";
  // Each key gets its own number; repeated keys would collapse into one map entry and the count
  // would miss the bound under test.
  for (size_t i = 0; i < n; ++i) s += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  return s + "}}";
}

std::string deviceWithTags(size_t n) {
  std::string tags;
  // For n = 2 the result is {"type":"nic","tags":["t0","t1"]}.
  for (size_t i = 0; i < n; ++i) tags += (i > 0 ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  return R"({"type":"nic","tags":[)" + tags + "]}";
}

// A metadata service may answer with anything: a document far beyond what a
// cloud publishes would cost every update the agent sends, so it is refused
// with a message, and asked for again next time like any failed answer.
TEST(OpenStackModule, DocumentsBeyondTheBoundsAreRefusedWithAMessage) {
  // The 9 bytes before the name and the 2 after it put this document 11 bytes above the limit.
  const std::string oversized = R"({"name":")" + std::string(kMaxMetadataBytes, 'x') + R"("})";
  // The lists of 340,000 empty objects stay below the byte limit: for "keys" that is 9 + 680,000 +
  // 339,999 commas + 2 = 1,020,010 bytes, so the count is what refuses them. The small cases are
  // each exactly one above their bound, namely 65, 257, 1025 and 17.
  struct Case {
    std::string name;
    std::string body;
    std::string console;
  } cases[] = {
      {"2 MB document", oversized, "Error reading response body: metadata document larger than 1048576 bytes"},
      {"340,000 empty keys (1 MB)", listOf("keys", "{}", 340'000),
       "Error unmarshaling JSON: metadata has 340000 keys, more than 64"},
      {"340,000 empty devices (1 MB)", listOf("devices", "{}", 340'000),
       "Error unmarshaling JSON: metadata has 340000 devices, more than 256"},
      {"65 keys", listOf("keys", R"({"name":"k"})", 65), "Error unmarshaling JSON: metadata has 65 keys, more than 64"},
      {"65 public keys", mapOf("public_keys", 65), "Error unmarshaling JSON: metadata has 65 public keys, more than 64"},
      {"257 devices", listOf("devices", R"({"type":"nic"})", 257),
       "Error unmarshaling JSON: metadata has 257 devices, more than 256"},
      {"1025 meta items", mapOf("meta", 1025), "Error unmarshaling JSON: metadata has 1025 meta items, more than 1024"},
      {"17 tags", listOf("devices", deviceWithTags(17), 1),
       "Error unmarshaling JSON: metadata has 17 tags on one device, more than 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stub s;
    s.body = c.body;
    CapturedOutput out;
    EXPECT_TRUE(s.module->CollectModuleData().empty());
    // This has to be compared before the second call, which is refused in the same way and may
    // print again.
    EXPECT_EQ(out.console(), c.console);
    EXPECT_EQ(out.log(), "");
    EXPECT_TRUE(s.module->CollectModuleData().empty());
    EXPECT_EQ(s.requests, 2) << "a refused document leaves nothing behind";
  }
}

// Fills every count to its maximum and then pads the name until the document has exactly the
// permitted size. Together with the test above this pins each bound as inclusive.
TEST(OpenStackModule, DocumentsAtTheBoundsAreRead) {
  std::string keys, devices, publicKeys, meta;
  for (size_t i = 0; i < kMaxMetadataKeys; ++i) {
    keys += (i > 0 ? "," : "") + std::string(R"({"name":"k)") + std::to_string(i) + "\"}";
    publicKeys += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":\"ssh-ed25519 AAAA\"";
  }
  for (size_t i = 0; i < kMaxMetadataDevices; ++i) devices += (i > 0 ? "," : "") + deviceWithTags(kMaxMetadataDeviceTags);
  for (size_t i = 0; i < kMaxMetadataItems; ++i) meta += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":\"v\"";
  std::string body = R"({"keys":[)" + keys + R"(],"devices":[)" + devices + R"(],"public_keys":{)" + publicKeys +
                     R"(},"meta":{)" + meta + R"(},"name":")";
  // Guards the subtraction below: the sizes are unsigned, so a body that is already too long would
  // wrap round to an enormous padding length.
  ASSERT_LT(body.size() + 2, kMaxMetadataBytes);
  // The 2 stands for the closing quote and brace, which are added after the padding.
  body += std::string(kMaxMetadataBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxMetadataBytes);

  Stub s;
  s.body = body;
  CapturedOutput out;
  ValueMap data = s.module->CollectModuleData();
  EXPECT_EQ(out.console(), "");
  ASSERT_TRUE(data.contains("metadata"));
  MetadataResponse doc;
  ASSERT_TRUE(fromValue(data.at("metadata"), doc));
  EXPECT_EQ(doc.Keys.size(), kMaxMetadataKeys);
  EXPECT_EQ(doc.PublicKeys.size(), kMaxMetadataKeys);
  ASSERT_EQ(doc.Devices.size(), kMaxMetadataDevices);
  EXPECT_EQ(doc.Devices.back().Tags.size(), kMaxMetadataDeviceTags);
  EXPECT_EQ(doc.Meta.size(), kMaxMetadataItems);
  // The keys have "name" members too, so rfind is needed to find the last one. From its position,
  // 8 bytes go to "name":" and 2 to the closing quote and brace, which gives the 10.
  EXPECT_EQ(doc.Name.size(), kMaxMetadataBytes - body.rfind(R"("name":")") - 10);
}

TEST(OpenStackModule, ParsingRefusesAnOversizedText) {
  // One byte too many, and only blanks. The message about the size shows that the length is
  // checked before the text is parsed, as blanks alone would otherwise be a JSON error. The parser
  // keeps this bound itself and does not rely on how the body was fetched.
  auto doc = parseMetadata(std::string(kMaxMetadataBytes + 1, ' '));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "metadata document larger than 1048576 bytes");
}

// Only a 200 answer's body is read; a redirect is followed to it.
TEST(OpenStackModule, ErrorPagesAreNotReadAndRedirectsAreFollowed) {
  {
    Stub s;
    s.status = 500;
    // The body is three times the permitted size, so reading it would bring up the message about
    // size instead of the one about the status.
    s.body = std::string(3 * kMaxMetadataBytes, 'e');
    CapturedOutput out;
    EXPECT_TRUE(s.module->CollectModuleData().empty());
    EXPECT_EQ(out.console(), "Request failed with status code: 500");
  }
  Stub s;
  LocalHttpServer front;
  // The front server only points to the stub, so the request counted at the end must have arrived
  // there through the redirect.
  front.server().Get(std::string(kMetadataPath), [&s](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(s.server.url() + std::string(kMetadataPath), 302);
  });
  front.start();
  // Declared after both servers and before the module, so the module is destroyed first, then the
  // client with its connections, then the servers.
  auto http = newClient();
  auto module = newModule(front.url(), *http);
  CapturedOutput out;
  ValueMap data = module->CollectModuleData();
  EXPECT_EQ(out.console(), "");
  ASSERT_TRUE(data.contains("metadata"));
  EXPECT_EQ(s.requests, 1);
}

// Being unable to reach a service is the normal case on a machine outside such a cloud, so it
// stays silent, unlike a bad answer, which prints a message.
TEST(OpenStackModule, NoServiceMeansAnEmptyMapAndNoMessage) {
  // A listener that never accepts: the connection is made but no answer comes.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one; getsockname below reads back
  // which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections into the backlog without an accept, so the client connects
  // and then has to give up waiting by itself.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // The second address stands for a port where nothing is expected to listen, so there the
  // connection itself fails.
  for (const std::string& base : {silent, std::string("http://127.0.0.1:9")}) {
    auto http = newClient();
    auto module = newModule(base, *http);
    CapturedOutput out;
    EXPECT_TRUE(module->CollectModuleData().empty()) << base;
    EXPECT_EQ(out.console(), "") << base;
    EXPECT_EQ(out.log(), "") << base;
  }
  close(fd);
}

// An empty variable counts as not set and gives the default, the link-local metadata address.
// Without this rule an empty value would leave a base address with no host.
TEST(OpenStackModule, BaseAddressFromTheEnvironment) {
  using Vars = std::map<std::string, std::string>;
  EXPECT_EQ(metadataBaseUrlFromEnvironment(MapEnvironment(Vars{})), "http://169.254.169.254");
  EXPECT_EQ(metadataBaseUrlFromEnvironment(MapEnvironment(Vars{{"HALVORA_METADATA_URL", ""}})),
            "http://169.254.169.254");
  EXPECT_EQ(metadataBaseUrlFromEnvironment(MapEnvironment(Vars{{"HALVORA_METADATA_URL", "http://127.0.0.1:9"}})),
            "http://127.0.0.1:9");
}

TEST(OpenStackModule, AsksTheAddressTheContextsEnvironmentNames) {
  Stub s;
  const MapEnvironment environment(std::map<std::string, std::string>{{"HALVORA_METADATA_URL", s.server.url()}});
  auto http = std::move(*HttpClient::create({}));
  ModuleContext context;
  context.http = http.get();
  context.environment = &environment;
  // No options are passed here, so the base address has to come from the context's environment.
  // The client and the environment are passed by pointer and are declared earlier, so they outlive
  // the module.
  auto module = std::move(*NewOpenStackModule(context));
  EXPECT_TRUE(module->CollectModuleData().contains("metadata"));
  EXPECT_EQ(s.requests, 1);
}

// A missing client is reported when the module is created, so it does not first show up as a null
// pointer during a later request.
TEST(OpenStackModule, RefusesAContextWithoutTransport) {
  auto module = NewOpenStackModule(ModuleContext{});
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error().message(), "the openstack module needs an HTTP transport");
}

}  // namespace
}  // namespace halvora::openstack
