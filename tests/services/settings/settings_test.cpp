/*
 * Checks the life of the configuration file: loading it over the defaults, changing values in
 * memory and saving them back. Most tests load from a temporary directory, then compare the
 * settings, the captured log or the bytes on disk. Loading never throws away what could be
 * decoded, but a load that failed blocks later saves, so the state left by loading decides what
 * saving may do. Saving reports its problems in the log alone, which is why the capture must be in
 * place before the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "services/settings/settings_service.h"
#include "core/fs.h"
#include "core/yaml/reader.h"
#include "support/captured_output.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using halvora::testing::TempDir;

// Loads the settings from the directory and hands back the log if asked. An empty yaml text writes
// no file, so whatever is already there is loaded; tests use this to read back a saved file or to
// start without one.
std::unique_ptr<SettingsService> load(const TempDir& dir, const std::string& yaml, std::string* log = nullptr) {
  if (!yaml.empty()) dir.write("halvora_agent.yaml", yaml);
  // Created before the load so that its messages are caught, and ended on return, so a test can
  // open its own capture afterwards.
  testing::CapturedOutput out;
  auto s = SettingsService::LoadFrom(dir.path());
  if (log != nullptr) *log = out.log();
  return s;
}

TEST(Settings, DefaultsWithoutFile) {
  TempDir dir;
  std::string log;
  auto s = load(dir, "", &log);
  const Config& c = s->config();
  EXPECT_EQ(c.Server.Address, HALVORA_DEFAULT_SERVER_ADDRESS);
  EXPECT_EQ(c.Server.Protocol, "messagepack");
  EXPECT_EQ(c.Server.Updates, "@every 10m");
  EXPECT_EQ(c.Agent.UpdateInterval, 300);
  EXPECT_EQ(c.Agent.Splay, "0s");
  EXPECT_TRUE(c.ClamAV.Enabled);
  EXPECT_EQ(c.ClamAV.ScanPaths, std::vector<std::string>{"/"});
  EXPECT_EQ(c.ClamAV.ExcludePaths, (std::vector<std::string>{"/proc", "/sys", "/dev", "/tmp"}));
  EXPECT_EQ(c.ClamAV.ScanTimeout, 3600);
  EXPECT_EQ(c.FileWatch.Paths, std::vector<std::string>{"/etc"});
  EXPECT_EQ(c.Metrics.Port, 9100);
  EXPECT_EQ(c.Metrics.CollectionInterval, 60);
  EXPECT_EQ(c.Metrics.SubmitInterval, "@every 60s");
  EXPECT_FALSE(c.Logs.Enabled);
  EXPECT_NE(log.find("Path '" + dir.path() + "'\n"), std::string::npos);
  EXPECT_NE(log.find("Load config from '" + dir.path() + "/halvora_agent.yaml'\n"), std::string::npos);
  // A missing file is mentioned in the log but does not count as a failed load, so saving remains
  // possible.
  EXPECT_NE(log.find("open " + dir.path() + "/halvora_agent.yaml: no such file or directory\n"), std::string::npos);
}

// Each case gives a fragment of a file and checks the result. A section that names one key leaves
// the other keys of that section at their defaults.
TEST(Settings, FileValuesReplaceDefaults) {
  struct Case {
    const char* yaml;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"server:\n  key: abc\n",
       [](const Config& c) {
         EXPECT_EQ(c.Server.Key, "abc");
         EXPECT_EQ(c.Server.Address, HALVORA_DEFAULT_SERVER_ADDRESS);
         EXPECT_EQ(c.Server.Updates, "@every 10m");
       }},
      {"agent:\n  splay: 2h\n",
       [](const Config& c) {
         EXPECT_EQ(c.Agent.Splay, "2h");
         EXPECT_EQ(c.Agent.UpdateInterval, 300);
       }},
      {"clamav:\n  scan_paths: [/home, /srv]\n",
       [](const Config& c) { EXPECT_EQ(c.ClamAV.ScanPaths, (std::vector<std::string>{"/home", "/srv"})); }},
      {"metrics:\n  port: 0\n  collection_interval: 0\n",
       [](const Config& c) {
         // Zero is not a usable value for these two settings, so the defaults come back even
         // though the file names them.
         EXPECT_EQ(c.Metrics.Port, 9100);
         EXPECT_EQ(c.Metrics.CollectionInterval, 60);
       }},
      {"server:\n  updates: \"\"\n", [](const Config& c) { EXPECT_EQ(c.Server.Updates, ""); }},
      {"server:\n  updates:\n", [](const Config& c) { EXPECT_EQ(c.Server.Updates, "@every 10m"); }},
      {"clamav:\n  scan_paths:\n  enabled:\n", [](const Config& c) {
         // A key without a value acts by type: it empties the list but leaves the boolean at its
         // default. In the cases above, the same null leaves a text at its default, while an
         // explicit empty string replaces it.
         EXPECT_TRUE(c.ClamAV.ScanPaths.empty());
         EXPECT_TRUE(c.ClamAV.Enabled);
       }},
      {"server:\n  protocol: JSON\n", [](const Config& c) { EXPECT_EQ(c.Server.Protocol, "JSON"); }},
      {"unknown: 1\nserver:\n  other: x\n  port: 5\n", [](const Config& c) {
         // Unknown keys are passed over without an error, both at the top level and inside a known
         // section.
         EXPECT_EQ(c.Server.Address, HALVORA_DEFAULT_SERVER_ADDRESS);
       }},
      {"clamav:\n  enabled: no\nmetrics:\n  port: 9200.0\n", [](const Config& c) {
         EXPECT_FALSE(c.ClamAV.Enabled);
         // A number written with a fraction of zero is accepted for an integer setting, so 9200.0
         // becomes 9200.
         EXPECT_EQ(c.Metrics.Port, 9200);
       }},
      {"logs:\n  enabled: true\n  watched_files:\n    - path: /var/log/syslog\n      labels: {job: sys}\n"
       "      enabled: false\n    - path: /x\n",
       [](const Config& c) {
         ASSERT_EQ(c.Logs.WatchedFiles.size(), 2u);
         EXPECT_EQ(c.Logs.WatchedFiles[0].Labels.at("job"), "sys");
         // The setting has three states: true, false and not given. The second entry leaves it out
         // and must stay without a value rather than become false.
         EXPECT_EQ(c.Logs.WatchedFiles[0].Enabled, std::optional<bool>(false));
         EXPECT_FALSE(c.Logs.WatchedFiles[1].Enabled.has_value());
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string log;
    auto s = load(dir, c.yaml, &log);
    // The checks run inside the lambdas, so without this a failure would not tell which fragment
    // it belongs to.
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(log.find("Error decoding"), std::string::npos) << log;
    c.check(s->config());
  }
}

TEST(Settings, DecodeErrorKeepsWhatDecoded) {
  TempDir dir;
  std::string log;
  auto s = load(dir, "group-key: g1\nagent:\n  update-interval: soon\nid: x\n", &log);
  EXPECT_EQ(s->config().GroupKey, "g1");
  EXPECT_EQ(s->config().Id, "x");
  EXPECT_EQ(s->config().Agent.UpdateInterval, 300);
  EXPECT_NE(log.find("Error decoding file '" + dir.path() +
                     "/halvora_agent.yaml': yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `soon` into "
                     "integer\n"),
            std::string::npos)
      << log;

  // Here the text is not valid YAML at all, so the defaults stay in use.
  TempDir broken;
  auto b = load(broken, "server: [unclosed\n", &log);
  EXPECT_NE(log.find("Error decoding file"), std::string::npos);
  EXPECT_EQ(b->config().Server.Protocol, "messagepack");

  // Aliases that name a large node many times stop at the node budget
  // instead of making the agent walk billions of nodes.
  std::string wide = "a: &a [";
  // The list has 2,000 items, the map names it 2,000 times and the watched list names the map 600
  // times: 2.4 billion values from a short text. A single use of the map already stands for 4
  // million, well over the limit of 1,048,576.
  for (int i = 0; i < 2000; ++i) wide += "x,";
  wide += "x]\nb: &b {";
  for (int i = 0; i < 2000; ++i) wide += "k" + std::to_string(i) + ": *a, ";
  wide += "}\nwatched: &w [" ;
  for (int i = 0; i < 600; ++i) wide += "{labels: *b}, ";
  wide += "]\nlogs:\n  watched_files: *w\ngroup-key: kept\n";
  TempDir hostile;
  auto h = load(hostile, wide, &log);
  EXPECT_NE(log.find("more than 1048576 values after expanding aliases"), std::string::npos) << log.substr(0, 2000);
}

// Compares the saved file byte for byte, which fixes the order of the keys, the indentation and
// the quoting. A new setting has to be added to the expected text at its place.
TEST(Settings, SaveWritesEveryKeyInOrder) {
  TempDir dir;
  auto s = load(dir, "");
  s->setId("3f2c1a9e-0000-4000-8000-000000000001");
  s->setCredentials("K-123", "/etc/halvora_agent/ca.pem");
  {
    testing::CapturedOutput out;
    s->SaveSettings();
    // A successful save writes nothing to the log, so any line here would be a failure message.
    EXPECT_EQ(out.log(), "");
  }
  std::string expected = std::string("server:\n    address: ") + HALVORA_DEFAULT_SERVER_ADDRESS +
                         "\n"
                         "    key: K-123\n"
                         "    ca: /etc/halvora_agent/ca.pem\n"
                         "    agent-id: \"\"\n"
                         "    protocol: messagepack\n"
                         "    updates: '@every 10m'\n"
                         "agent:\n"
                         "    update-interval: 300\n"
                         "    splay: 0s\n"
                         "group-key: \"\"\n"
                         "id: 3f2c1a9e-0000-4000-8000-000000000001\n"
                         "clamav:\n"
                         "    enabled: true\n"
                         "    socket_path: /var/run/clamav/clamd.ctl\n"
                         "    scan_schedule: '@daily'\n"
                         "    database_update_schedule: '@daily'\n"
                         "    scan_paths:\n"
                         "        - /\n"
                         "    exclude_paths:\n"
                         "        - /proc\n"
                         "        - /sys\n"
                         "        - /dev\n"
                         "        - /tmp\n"
                         "    scan_timeout: 3600\n"
                         "    database_path: /var/lib/clamav\n"
                         "logs:\n"
                         "    enabled: false\n"
                         "    collection_schedule: \"\"\n"
                         "    state_file: \"\"\n"
                         "    max_batch_size: 0\n"
                         "    max_line_length: 0\n"
                         "    max_retries: 0\n"
                         "    buffer_file: \"\"\n"
                         "    max_buffer_size_bytes: 0\n"
                         "    watched_files: []\n"
                         "    default_labels: {}\n"
                         "filewatch:\n"
                         "    enabled: true\n"
                         "    paths:\n"
                         "        - /etc\n"
                         "    state_file: /var/lib/halvora_agent/filewatch.json\n"
                         "    scan_interval: '@every 1h'\n"
                         "    exclude_patterns: []\n"
                         "metrics:\n"
                         "    enabled: true\n"
                         "    port: 9100\n"
                         "    collection_interval: 60\n"
                         "    submit_to_server: true\n"
                         "    submit_interval: '@every 60s'\n";
  std::string path = dir.file("halvora_agent.yaml");
  EXPECT_EQ(testing::readFileOrDie(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds the server key, so a newly created one may be read and written by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text is first written to a neighbour with this ending, which must not be left behind.
  EXPECT_FALSE(pathExists(path + ".tmp"));

  // The saved file loads back into the same tree.
  auto again = load(dir, "");
  EXPECT_EQ(again->encode(), expected);
}

TEST(Settings, SaveKeepsModeDropsUnknownKeysAndNeverWritesLokiCredentials) {
  TempDir dir;
  // The mode differs from the 0600 of a new file, so the check at the end can tell a kept mode
  // from a fresh one.
  std::string path = dir.write("halvora_agent.yaml", "custom: 1\nlogs:\n  enabled: true\n", 0640);
  auto s = load(dir, "");
  // Set in memory after loading, as credentials that did not come from the file. The save must
  // leave them out.
  s->config().Logs.Loki = LokiConfig{"https://loki", "user", "secret-password"};
  s->SaveSettings();
  std::string text = testing::readFileOrDie(path);
  // A save writes the known settings anew instead of editing the old text, so a key the agent does
  // not know is lost.
  EXPECT_EQ(text.find("custom"), std::string::npos);
  EXPECT_EQ(text.find("secret-password"), std::string::npos);
  EXPECT_NE(text.find("logs:\n    enabled: true\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Settings, SaveFailureIsLoggedAndKeepsValues) {
  TempDir dir;
  // The parent directory does not exist, so opening the temporary file fails. The settings are
  // built directly, since no load is needed to get to the save.
  SettingsService s(Config{}, dir.file("missing-dir/halvora_agent.yaml"));
  s.setId("x");
  testing::CapturedOutput out;
  s.SaveSettings();
  std::string log = out.log();
  EXPECT_NE(log.find("missing-dir/halvora_agent.yaml.tmp: no such file or directory"), std::string::npos) << log;
  // A failed save does not roll back the value in memory.
  EXPECT_EQ(s.id(), "x");
}

// The writer stores text that is not UTF-8 as !!binary; a saved
// configuration must load again with the same bytes, or a restart would lose
// the identity the save was meant to keep.
TEST(Settings, TextThatIsNotUtf8SurvivesSaveAndLoad) {
  Config config;
  config.Id = "host-1";
  // The literal is split because a hex escape takes in every hex digit that follows: without the
  // gap, the 5 would become part of the last escape.
  config.Server.Updates = "@every \xff\xfe" "5m";
  // The path is never used, as the test encodes and decodes in memory.
  SettingsService saved(config, "/nonexistent/halvora_agent.yaml");
  Config loaded;
  auto st = decodeConfig(saved.encode(), loaded);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(loaded.Server.Updates, config.Server.Updates);
  EXPECT_EQ(loaded.Id, "host-1");
}

// A file the agent could not load holds what the operator or the server put
// there (address, key): a save would replace it with defaults and the host
// would be lost to its server.
TEST(Settings, FileThatFailedToLoadIsNeverOverwritten) {
  // Three ways a load can fail. In the first, the filler is a comment as long as the whole bound,
  // so the text is valid YAML and its size is its one fault.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"larger than the read bound", "server:\n  key: k1\n" + std::string(yaml::kMaxYamlBytes, '#')},
      {"not YAML", "server:\n  key: k1\n  address: [unclosed\n"},
      {"a value of the wrong type", "server:\n  key: k1\nagent:\n  update-interval: soon\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string log;
    auto s = load(dir, c.text, &log);
    // Changes a value so that a save, if it went ahead, would produce a different file. The check
    // at the end shows that the new key is still used in memory.
    s->setCredentials("new-key", "");
    testing::CapturedOutput out;
    s->SaveSettings();
    const std::string path = dir.file("halvora_agent.yaml");
    EXPECT_EQ(testing::readFileOrDie(path), c.text) << c.name;
    EXPECT_FALSE(pathExists(path + ".tmp")) << c.name;
    EXPECT_NE(out.log().find("Not saving the configuration: '" + path +
                             "' failed to load at start and is left as it is\n"),
              std::string::npos)
        << c.name << ": " << out.log();
    // What decoded stays in use.
    EXPECT_EQ(s->serverKey(), "new-key") << c.name;
  }

  // A directory in the file's place is not a first start either.
  TempDir dir;
  // The path exists but cannot be read as a file, and this must be told apart from a path that
  // does not exist.
  ASSERT_TRUE(mkdirAll(dir.file("halvora_agent.yaml")));
  auto s = load(dir, "");
  ASSERT_TRUE(s->loadFailure().has_value());
  testing::CapturedOutput out;
  s->SaveSettings();
  EXPECT_NE(out.log().find("Not saving the configuration"), std::string::npos) << out.log();
}

TEST(Settings, MissingFileIsNoLoadFailure) {
  TempDir dir;
  auto s = load(dir, "");
  EXPECT_FALSE(s->loadFailure().has_value());
  // The counterpart to the refusals above: with no file there is nothing to lose, so the first
  // save creates it.
  s->SaveSettings();
  EXPECT_TRUE(pathExists(dir.file("halvora_agent.yaml")));
}

// The agent never writes a file its next start could not read back.
TEST(Settings, SaveLargerThanTheReadBoundIsRefused) {
  TempDir dir;
  const std::string path = dir.write("halvora_agent.yaml", "group-key: g\nserver:\n  key: k1\n");
  auto s = load(dir, "");
  // Measured with one letter and not with an empty text, because an empty text is written as two
  // quotes and would spoil the count.
  s->config().GroupKey = "a";
  const size_t base = s->encode().size();
  // The one letter already counted is replaced, hence the + 1. If the base were 1,000 bytes, the
  // key would get 4,193,305 letters, and 999 + 4,193,305 gives exactly 4,194,304.
  s->config().GroupKey = std::string(yaml::kMaxYamlBytes - base + 1, 'a');
  // Both halves of the test depend on hitting the bound exactly, so it stops here if the size is
  // off.
  ASSERT_EQ(s->encode().size(), yaml::kMaxYamlBytes);

  // At the bound: written, and it loads back.
  s->SaveSettings();
  auto back = load(dir, "");
  EXPECT_FALSE(back->loadFailure().has_value()) << *back->loadFailure();
  EXPECT_EQ(back->config().GroupKey, s->config().GroupKey);

  // One byte over: refused, the file as it was.
  const std::string before = testing::readFileOrDie(path);
  // Each plain letter adds one byte to the encoded text, so this makes it 4,194,305 bytes.
  s->config().GroupKey += "a";
  testing::CapturedOutput out;
  s->SaveSettings();
  EXPECT_EQ(testing::readFileOrDie(path), before);
  EXPECT_NE(out.log().find("Not saving the configuration: 4194305 bytes is more than the 4194304 bytes '" + path +
                           "' can be read back with; the file is left as it is\n"),
            std::string::npos)
      << out.log().substr(0, 400);
}

}  // namespace
}  // namespace halvora
