// The app and openstack modules in the real agent: what `info` shows, a
// reconciliation pass, a download that cannot be made arriving as a server
// task, and a copy of the agent replacing itself.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "modules/openstack/metadata.h"
#include "modules/openstack/openstack_module.h"
#include "services/encoder/msgpack_encoder.h"
#include "support/agent_process.h"
#include "support/devserver_process.h"
#include "support/local_http_server.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using ::testing::HasSubstr;
using testing::DevServer;
using testing::LocalHttpServer;
using testing::runAgent;
using testing::TempDir;

// The answer the stub gives for the metadata path. It leaves out "devices" on purpose to the tests
// below: the agent's own output has to show that member even when the service did not send it.
constexpr const char* kDocument =
    R"({"uuid": "7f1e-42", "hostname": "web-1", "launch_index": 0, "name": "web-1", "availability_zone": "nova",)"
    R"( "keys": [{"data": "ssh-ed25519 AAAA", "type": "ssh", "name": "ops"}], "meta": {"role": "web"},)"
    R"( "project_id": "p-9", "public_keys": {"ops": "ssh-ed25519 AAAA"}, "random_seed": "c2VlZA=="})";

// The member names a metadata record has once toValue() has written it, one more than kDocument
// holds ("devices"). The tests compare this list element by element with keysOf(), so the names
// must stay in the order in which the map yields them; a new member of the record has to be
// inserted at its place, not appended.
const std::vector<std::string> kMetadataKeys = {"availability_zone", "devices", "hostname", "keys",
                                                "launch_index", "meta", "name", "project_id",
                                                "public_keys", "random_seed", "uuid"};

// Gives the keys in map order, without the values. Anything but a map yields an empty list, so a
// wrong type fails the comparison with the expected names before asMap() is called on it.
std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  if (v.isMap()) {
    for (const auto& [k, e] : v.asMap()) keys.push_back(k);
  }
  return keys;
}

// A metadata service of its own for one test. The route is set before start(), so no request can
// find the server running without it; the test then passes server.url() to the agent.
struct MetadataStub {
  LocalHttpServer server;
  MetadataStub() {
    server.server().Get(std::string(openstack::kMetadataPath), [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kDocument, "application/json");
    });
    server.start();
  }
};

// The stub's address reaches the agent through HALVORA_METADATA_URL. The two module sections of
// the printed JSON are then checked against the build's macros and kDocument.
TEST(AppOpenStackAgent, InfoShowsTheMetadataAndTheApp) {
  MetadataStub stub;
  TempDir dir;
  dir.write("halvora_agent.yaml", testing::agentTestConfig());
  auto r = runAgent({"info"}, dir.path(), {"HALVORA_METADATA_URL=" + stub.server.url()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The JSON is expected to follow at least one other line, hence the search for a brace right
  // after a newline. With "a\n{}\n" start is 1, the text begins at 2, the next newline is at 4,
  // and the length 4 - 1 - 1 = 2 cuts out "{}".
  const size_t start = r.out.find("\n{");
  ASSERT_NE(start, std::string::npos) << r.out;
  auto info = parseJson(std::string_view(r.out).substr(start + 1, r.out.find("\n", start + 1) - start - 1));
  ASSERT_TRUE(info) << info.error().message() << "\n" << r.out;
  const Value* app = info->find("app");
  ASSERT_NE(app, nullptr) << r.out;
  // Comparing the whole map also fails on an additional member, which looking up the two names
  // would let through.
  EXPECT_EQ(*app, Value(ValueMap{{"version", Value(HALVORA_VERSION)}, {"build", Value(HALVORA_BUILD)}}));
  const Value* os = info->find("openstack");
  ASSERT_NE(os, nullptr) << r.out;
  const Value* metadata = os->find("metadata");
  ASSERT_NE(metadata, nullptr) << r.out;
  EXPECT_EQ(keysOf(*metadata), kMetadataKeys);
  EXPECT_EQ(*metadata->findString("uuid"), "7f1e-42");
  EXPECT_EQ(metadata->find("launch_index")->toInt64(), 0);
  // The absent member has to come out as an empty list, not as null.
  EXPECT_EQ(*metadata->find("devices"), Value(ValueList{}));
}

// Checks the record's shape after a MessagePack round trip rather than in JSON. The input gives
// few members, so the names found afterwards come from the record and not from the document.
TEST(AppOpenStackAgent, MetadataRecordKeysInMessagePack) {
  auto doc = openstack::parseMetadata(
      R"({"uuid": "u", "devices": [{"type": "nic", "tags": ["a"]}], "keys": [{"name": "k"}]})");
  ASSERT_TRUE(doc) << doc.error().message();
  MessagePackEncoder enc;
  auto bytes = enc.Marshal(Value(ValueMap{{"metadata", toValue(*doc)}}));
  ASSERT_TRUE(bytes);
  Value back;
  ASSERT_TRUE(enc.Unmarshal(*bytes, back));
  const Value* metadata = back.find("metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(keysOf(*metadata), kMetadataKeys);
  // The device was given only "type" and "tags", yet all seven names are expected; likewise the
  // key entry below has only "name" and must show three.
  EXPECT_EQ(keysOf(metadata->find("devices")->asList().at(0)),
            (std::vector<std::string>{"address", "bus", "mac", "path", "serial", "tags", "type"}));
  EXPECT_EQ(keysOf(metadata->find("keys")->asList().at(0)), (std::vector<std::string>{"data", "name", "type"}));
}

// One pass in which the app module is asked for a version it does not install by itself. The wish
// must be logged and reported as a failed change, while the command still exits with 0.
TEST(AppOpenStackAgent, ReconciliationReportsAppAndOpenStack) {
  DevServer server(HALVORA_DEVSERVER_BINARY);
  server.writeData("desired_state.json", R"({"version": 3, "config": {"app": {"version": "9.9.9"}, "openstack": {}}})");
  TempDir dir;
  dir.write("halvora_agent.yaml", testing::agentTestConfig(server.url()));
  auto r = runAgent({"reconcile"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr(" App version update requested: " HALVORA_VERSION " -> 9.9.9\n"));

  const Value* current = nullptr;
  const Value* results = nullptr;
  // Kept in a variable because current and results point into it; looping over a temporary would
  // leave both dangling. If a path was requested more than once, the last request counts.
  auto requests = server.requests();
  for (const auto& req : requests) {
    if (*req.findString("path") == "/api/desired-state") current = req.find("body")->find("current_state");
    if (*req.findString("path") == "/api/reconciliation-result") results = req.find("body")->find("results");
  }
  ASSERT_NE(current, nullptr);
  // The reported state carries the version alone, unlike the app section of `info`, which has the
  // build too.
  EXPECT_EQ(*current->find("app"), Value(ValueMap{{"version", Value(HALVORA_VERSION)}}));
  EXPECT_EQ(*current->find("openstack"), Value(ValueMap{})) << "no metadata service on the test address";
  ASSERT_TRUE(results != nullptr && results->isList());
  std::map<std::string, Value> byModule;
  // Indexed by module name, so the checks do not depend on the order in which the modules report.
  for (const auto& res : results->asList()) byModule[*res.findString("moduleName")] = res;
  // Must come before the lookups with [], which would quietly insert an empty Value for a module
  // that did not report.
  ASSERT_TRUE(byModule.contains("app") && byModule.contains("openstack")) << goText(*results);
  const Value& app = byModule["app"];
  // Success of the module and success of its change are separate: the module handled the request
  // without an error, but the change itself is marked false further down.
  EXPECT_EQ(*app.find("success"), Value(true));
  const Value& change = app.find("changesApplied")->asList().at(0);
  EXPECT_EQ(*change.findString("action"), "update");
  EXPECT_EQ(*change.findString("oldValue"), HALVORA_VERSION);
  EXPECT_EQ(*change.findString("newValue"), "9.9.9");
  EXPECT_EQ(*change.find("success"), Value(false));
  EXPECT_EQ(*change.findString("errorMsg"), "App updates require manual intervention");
  EXPECT_EQ(*byModule["openstack"].find("success"), Value(true));
  EXPECT_EQ(*byModule["openstack"].find("changesApplied"), Value(ValueList{}));
}

// Nothing is expected to listen on port 9 of the loopback address, so the connection fails and no
// bytes arrive to be hashed. The checksum only needs the length of a SHA-256 in hex, 64 digits.
TEST(AppOpenStackAgent, UnreachableDownloadAsServerTaskLeavesTheAgentRunning) {
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  const std::string url = "http://127.0.0.1:9/agent";
  server.writeData("queue/tasks.json", R"({"t1": {"id": "1", "module": "app", "command": "http", "data": {"url": ")" +
                                           url + R"(", "sha256": ")" + std::string(64, '0') + R"("}}})");
  TempDir dir;
  // Already registered, so the first exchange is an update that brings the task.
  dir.write("halvora_agent.yaml", "id: test-agent\nserver:\n    address: " + server.url() +
                                      "\n    key: test-key\n    protocol: json\n    updates: '@every 1h'\n"
                                      "clamav:\n    enabled: false\nmetrics:\n    enabled: false\n");
  auto agent = testing::startAgent(dir.path());
  ASSERT_TRUE(agent->waitForStderr("Get \"" + url + "\": ")) << agent->err();
  // Waiting for this message as well shows that the failed task did not stop the start, and that
  // the signal below meets an agent that is up.
  ASSERT_TRUE(agent->waitForStderr("Agent started successfully.")) << agent->err();
  agent->signal(SIGTERM);
  // Status 0 shows that SIGTERM was handled; its default action would have ended the process by
  // the signal.
  EXPECT_EQ(agent->wait(), 0) << agent->err();
  EXPECT_THAT(agent->err(), HasSubstr("Received signal terminated, shutting down gracefully...\n"));
}

// Works on a copy so that the built binary, which the other tests run, stays as it is. The program
// lies alone in bin and the configuration in work, which lets the listing of bin reveal any file
// the replacement leaves behind.
TEST(AppOpenStackAgent, ACopyOfTheAgentReplacesItself) {
  TempDir root;
  const std::string bin = root.file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  const std::string original = testing::readFileOrDie(HALVORA_AGENT_BINARY);
  const std::string copy = bin + "/halvora_agent";
  testing::writeFile(copy, original, 0755);
  // Still a program for this machine, but not the same bytes.
  const std::string replacement = original + "\nreplaced\n";

  LocalHttpServer web;
  // The handler captures replacement by reference. That string is declared before the server, so
  // it is destroyed after it and outlives every request.
  web.server().Get("/agent", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(replacement, "application/octet-stream");
  });
  web.start();

  const std::string work = root.file("work");
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  testing::writeFile(work + "/halvora_agent.yaml", testing::agentTestConfig());
  std::vector<std::string> env = testing::agentTestEnv();
  int uid = -1;
  // As root the copy runs under an unprivileged user instead, who needs access to the tree and a
  // HOME there. Otherwise uid stays -1.
  if (geteuid() == 0) {
    testing::shareWithAgent(root.path());
    env.push_back("HOME=" + work);
    uid = testing::kUnprivilegedUid;
  }
  // The checksum is taken from the very bytes the handler serves, so the download matches it.
  const std::string props = "url: " + web.url() + "/agent\nsha256: " + sha256Hex(replacement);
  auto r = testing::runCaptured({copy, "run", "app", "http", "-p", props}, env, work, 120, uid);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nOK\n")) << "the command's result";
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both programs in full on a mismatch.
  EXPECT_TRUE(testing::readFileOrDie(copy) == replacement) << "the copy holds the new program";

  std::vector<std::string> names;
  DIR* d = opendir(bin.c_str());
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"halvora_agent"}) << "neither .new nor .old is left";

  // The new file starts.
  auto again = testing::runCaptured({copy, "run", "os", "command1"}, env, work, 120, uid);
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace
}  // namespace halvora
