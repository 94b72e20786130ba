// halvora_agent check against the development management server: one line
// per check, the exit status, and that it writes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using testing::DevServer;
using testing::runAgent;
using testing::TempDir;

std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines of the check whose name is `check` ("server", "server.ca", ...).
std::vector<std::string> linesFor(const std::string& out, const std::string& check) {
  std::vector<std::string> found;
  std::regex re("^(ok      |warning |failed  )" + std::regex_replace(check, std::regex(R"([.^$|()\[\]*+?{}\\])"),
                                                                       R"(\$&)") + ": .*");
  for (const auto& l : linesOf(out)) {
    if (std::regex_match(l, re)) found.push_back(l);
  }
  return found;
}

std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

struct FileStamp {
  std::string bytes;
  timespec mtime;
};
FileStamp stampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {testing::readFileOrDie(path), st.st_mtim};
}

// Each failure has its own line, exact but for curl's elapsed milliseconds,
// and makes the exit status 1.
TEST(CheckBinary, EachFailureHasItsOwnLineAndExitsOne) {
  DevServer tls(HALVORA_DEVSERVER_BINARY, {"--tls", "--quiet"});
  // Another server's private CA: a sound certificate that did not sign ours.
  DevServer other(HALVORA_DEVSERVER_BINARY, {"--tls", "--quiet"});
  DevServer plain(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> config;  // the file's text
    std::string check;
    std::function<std::string(const TempDir&)> line;  // the expected line, as a regex
    // A further failed line the case brings about, "" for none.
    std::string alsoFailed;
  };
  const std::string dataDir = other.dataDir();
  const Case cases[] = {
      {"bad schedule",
       [&](const TempDir&) {
         return "server:\n    address: " + plain.url() + "\n    updates: \"@every 10x\"\nclamav:\n    enabled: false\n"
                "metrics:\n    enabled: false\n";
       },
       "schedule server.updates",
       [](const TempDir&) {
         return std::string(
             R"(failed  schedule server\.updates: "@every 10x": failed to parse duration @every 10x: time: unknown unit "x" in duration "10x")");
       },
       ""},
      {"unreachable server", [](const TempDir&) { return testing::agentTestConfig("http://127.0.0.1:9"); }, "server",
       [](const TempDir&) {
         return std::string(
             R"(failed  server: cannot reach http://127\.0\.0\.1:9: Get "http://127\.0\.0\.1:9/": Failed to connect to 127\.0\.0\.1 port 9 after [0-9]+ ms: Couldn't connect to server)");
       },
       ""},
      {"CA of another server",
       [&](const TempDir& dir) {
         std::string ca = dir.write("ca.pem", testing::readFileOrDie(dataDir + "/data/tls/ca.pem"));
         return "server:\n    address: " + tls.url() + "\n    ca: " + ca +
                "\nclamav:\n    enabled: false\nmetrics:\n    enabled: false\n";
       },
       "server",
       [&](const TempDir&) {
         std::string url = std::regex_replace(tls.url(), std::regex(R"(\.)"), R"(\.)");
         return "failed  server: cannot reach " + url + ": Get \"" + url +
                "/\": SSL certificate problem: unable to get local issuer certificate";
       },
       ""},
      {"CA file that is no certificate",
       [&](const TempDir& dir) {
         std::string ca = dir.write("ca.pem", "not a certificate\n");
         return "server:\n    address: " + tls.url() + "\n    ca: " + ca +
                "\nclamav:\n    enabled: false\nmetrics:\n    enabled: false\n";
       },
       "server.ca",
       [](const TempDir& dir) {
         return "failed  server\\.ca: " + std::regex_replace(dir.file("ca.pem"), std::regex(R"(\.)"), R"(\.)") +
                ": failed to parse CA certificate";
       },
       // Without a usable CA file the client tries the system's store, as
       // the agent does, and that does not know the private CA either.
       "failed  server: cannot reach "},
      {"YAML error",
       [](const TempDir&) { return std::string("server:\n    address: [http://127.0.0.1:9\nclamav: {}\n"); },
       "configuration",
       [](const TempDir& dir) {
         return "failed  configuration: " +
                std::regex_replace(dir.file("halvora_agent.yaml"), std::regex(R"(\.)"), R"(\.)") +
                ": line 3 column 7: end of sequence flow not found";
       },
       "failed  server: not tried: the configuration did not load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("halvora_agent.yaml", c.config(dir));
    auto r = runAgent({"check"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto lines = linesFor(r.out, c.check);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line(dir)))) << lines[0];
    // Nothing else failed but what the case brings about.
    for (const auto& l : linesOf(r.out)) {
      if (l.starts_with("failed  ") && l != lines[0]) {
        EXPECT_TRUE(!c.alsoFailed.empty() && l.starts_with(c.alsoFailed)) << l;
      }
    }
  }
}

// A sound configuration passes over TLS with the server's CA, and the check
// writes nothing: the file keeps its bytes and time, no state file appears,
// and the server saw no registration or update.
TEST(CheckBinary, PassesAndWritesNothing) {
  DevServer server(HALVORA_DEVSERVER_BINARY, {"--tls", "--quiet"});
  TempDir dir;
  const std::string ca = dir.write("ca.pem", testing::readFileOrDie(server.dataDir() + "/data/tls/ca.pem"));
  const std::string config = dir.write(
      "halvora_agent.yaml", "server:\n    address: " + server.url() + "\n    ca: " + ca +
                                "\n    updates: '@every 5m'\nclamav:\n    enabled: false\nmetrics:\n    enabled: false\n");
  // Older than the run, so a rewrite within the same second still shows.
  struct timespec past[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), past, 0), 0);
  testing::shareWithAgent(dir.path());
  const FileStamp before = stampOf(config);
  const auto filesBefore = filesBelow(dir.path());

  auto r = runAgent({"check"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(linesFor(r.out, "configuration"),
            std::vector<std::string>{"ok      configuration: " + config + " parses"});
  EXPECT_EQ(linesFor(r.out, "schedule server.updates"),
            std::vector<std::string>{"ok      schedule server.updates: \"@every 5m\""});
  EXPECT_EQ(linesFor(r.out, "server.ca"), std::vector<std::string>{"ok      server.ca: " + ca + " holds a PEM certificate"});
  EXPECT_EQ(linesFor(r.out, "server"),
            std::vector<std::string>{"ok      server: " + server.url() +
                                     " answered (HTTP 404, TLS verified against server.ca)"});
  EXPECT_EQ(linesFor(r.out, "privileges").size(), 1u) << r.out;
  for (const auto& l : linesOf(r.out)) {
    EXPECT_FALSE(l.starts_with("failed")) << l;
  }

  const FileStamp after = stampOf(config);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  EXPECT_EQ(filesBelow(dir.path()), filesBefore);
  for (const auto& req : server.requests()) {
    const std::string* path = req.findString("path");
    ASSERT_NE(path, nullptr);
    EXPECT_FALSE(path->starts_with("/api/")) << *path;
  }
}

}  // namespace
}  // namespace halvora
