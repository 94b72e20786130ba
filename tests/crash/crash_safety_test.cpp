// Kills writers of the agent's files with SIGKILL at random moments and
// checks what a later start finds: the previous or the new content, whole,
// with its mode, and no leftover that gets in the way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/state_file.h"
#include "modules/apt/update_journal.h"
#include "modules/filewatch/filewatch_state.h"
#include "modules/logs/file_state.h"
#include "modules/logs/log_buffer.h"
#include "modules/pci/inventory_store.h"
#include "services/settings/settings_service.h"
#include "support/agent_process.h"
#include "support/captured_output.h"
#include "support/devserver_process.h"
#include "support/test_support.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::TempDir;

constexpr int kKills = 100;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The file is whole when the real loader reads it and the real saver writes
// exactly the same bytes back: every save is a complete encoding, and a cut
// one does not parse.
struct FileKind {
  const char* name;
  const char* file;
  mode_t mode;
  std::function<std::string(const std::string& dir, const std::string& text)> resave;  // "" if unreadable
};

// CTest lists the kind by name rather than as bytes.
void PrintTo(const FileKind& kind, std::ostream* os) { *os << kind.name; }

std::string resaveConfig(const std::string& dir, const std::string&) {
  testing::CapturedOutput quiet;
  auto settings = SettingsService::LoadFrom(dir);
  if (quiet.log().find("Error decoding") != std::string::npos) return "";
  return settings->encode();
}

std::string resavePci(const std::string& dir, const std::string&) {
  pci::InventoryStore manager(dir + "/pci_state.json", systemClock());
  if (!manager.LoadState()) return "";
  TempDir copy;
  const std::string out = copy.file("pci_state.json");
  if (!saveStateFile(out, manager.GetState())) return "";
  return testing::readFileOrDie(out);
}

std::string resaveFilewatch(const std::string&, const std::string& text) {
  auto state = filewatch::decodeState(text);
  if (!state) return "";
  auto encoded = filewatch::encodeState(*state);
  return encoded ? *encoded : "";
}

std::string resaveJournal(const std::string& dir, const std::string&) {
  testing::CapturedOutput quiet;
  auto journal = apt::loadUpdateJournal(dir + "/update_journal.json");
  if (!journal || quiet.log().find("corrupted") != std::string::npos) return "";
  TempDir copy;
  if (!apt::saveUpdateJournal(copy.file("j.json"), *journal)) return "";
  return testing::readFileOrDie(copy.file("j.json"));
}

std::string resavePositions(const std::string&, const std::string& text) {
  auto state = logs::decodeFileState(text);
  if (!state) return "";
  auto encoded = logs::encodeFileState(*state);
  return encoded ? *encoded : "";
}

std::string resaveBuffer(const std::string&, const std::string& text) {
  auto entries = logs::decodeBuffer(text);
  if (!entries) return "";
  auto encoded = logs::encodeBuffer(*entries);
  return encoded ? *encoded : "";
}

// The kills are spread over [0, spread] after the writer starts. How long a
// save takes depends on the build and on what else uses the disk, so the
// spread follows what the kills find: it widens after one that found the file
// unchanged and narrows after one that changed it. It settles where about half
// the kills come after a save and half before the first one is done. The cap
// keeps a writer that never saves from stretching the test without end.
class KillSpread {
 public:
  explicit KillSpread(double initialUs) : spreadUs_(std::clamp(initialUs, kMinUs, kMaxUs)) {}
  std::chrono::microseconds next(std::mt19937& random) const {
    return std::chrono::microseconds(
        std::uniform_int_distribution<int64_t>(0, static_cast<int64_t>(spreadUs_))(random));
  }
  void unchanged() { spreadUs_ = std::min(spreadUs_ * kStep, kMaxUs); }
  void changed() { spreadUs_ = std::max(spreadUs_ / kStep, kMinUs); }
  double us() const { return spreadUs_; }

 private:
  static constexpr double kStep = 1.1, kMinUs = 1'000, kMaxUs = 2'000'000;
  double spreadUs_;
};

class CrashSafety : public ::testing::TestWithParam<FileKind> {};

TEST_P(CrashSafety, EveryKillLeavesAWholeFile) {
  const FileKind& kind = GetParam();
  TempDir dir;
  const std::string path = dir.file(kind.file);
  if (std::string(kind.name) == "config") {
    dir.write(kind.file, "id: host-1\nserver:\n    address: http://127.0.0.1:9\n", kind.mode);
  }
  std::mt19937 random(20261216);
  KillSpread spread(20'000);
  int leftovers = 0, changed = 0;
  std::string previous = pathExists(path) ? testing::readFileOrDie(path) : "";
  for (int i = 0; i < kKills; ++i) {
    BackgroundProcess writer({HALVORA_CRASH_WRITER, kind.name, dir.path()}, {}, dir.path());
    ASSERT_TRUE(writer.waitForStderr("ready\n")) << writer.err();
    std::this_thread::sleep_for(spread.next(random));
    writer.signal(SIGKILL);
    ASSERT_EQ(writer.wait(), 128 + SIGKILL) << "the writer stopped on its own: " << writer.err();

    if (!pathExists(path)) {
      ASSERT_TRUE(previous.empty()) << "kill " << i << " removed the file";
      spread.unchanged();
      continue;
    }
    const std::string text = testing::readFileOrDie(path);
    ASSERT_EQ(modeOf(path), kind.mode) << "kill " << i;
    // A temporary file may be left; the next writer starts beside it.
    if (pathExists(path + ".tmp")) ++leftovers;
    if (text == previous) {
      spread.unchanged();
      continue;
    }
    spread.changed();
    ASSERT_EQ(kind.resave(dir.path(), text), text) << "kill " << i << " left a cut or damaged file";
    ++changed;
    previous = text;
  }
  std::printf("%s: %d kills, %d changed the file, %d left a temporary file, spread %.0f us at the end\n",
              kind.name, kKills, changed, leftovers, spread.us());
  EXPECT_GE(changed, kKills / 10) << "the kills must land while the writer saves";
}

INSTANTIATE_TEST_SUITE_P(Files, CrashSafety,
                         ::testing::Values(FileKind{"config", "halvora_agent.yaml", 0640, resaveConfig},
                                           FileKind{"pci", "pci_state.json", 0644, resavePci},
                                           FileKind{"filewatch", "filewatch.json", 0644, resaveFilewatch},
                                           FileKind{"journal", "update_journal.json", 0644, resaveJournal},
                                           FileKind{"positions", "positions.json", 0600, resavePositions},
                                           FileKind{"buffer", "buffer.json", 0600, resaveBuffer}),
                         [](const auto& info) { return std::string(info.param.name); });

// The agent itself, killed while it registers: its configuration is the one
// written before registration or the one with the key, never a cut one, and
// the next start registers as if nothing had happened.
TEST(CrashSafetyAgent, KilledWhileRegisteringKeepsAWholeConfiguration) {
  testing::DevServer server(HALVORA_DEVSERVER_BINARY, {"--quiet"});
  TempDir dir;
  const std::string path = dir.file("halvora_agent.yaml");
  const std::string original = "server:\n    address: " + server.url() +
                               "\n    updates: '@every 1h'\nclamav:\n    enabled: false\nmetrics:\n"
                               "    enabled: false\n    submit_to_server: false\n";
  auto isRegistered = [&] {
    Config config;
    return decodeConfig(testing::readFileOrDie(path), config) && !config.Server.Key.empty();
  };
  // How long a start takes to register here (slower under sanitizers); the
  // spread starts at half as much again.
  auto calibrationStart = std::chrono::steady_clock::now();
  dir.write("halvora_agent.yaml", original, 0600);
  {
    auto agent = testing::startAgent(dir.path());
    testing::waitUntil(isRegistered, 6s, 10ms);
    ASSERT_TRUE(isRegistered()) << agent->err();
  }
  auto registration = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                            calibrationStart);
  std::mt19937 random(16122026);
  KillSpread spread(registration.count() * 3 / 2);
  int unregistered = 0, withId = 0, registered = 0;
  for (int i = 0; i < kKills; ++i) {
    dir.write("halvora_agent.yaml", original, 0600);
    auto agent = testing::startAgent(dir.path());
    std::this_thread::sleep_for(spread.next(random));
    agent->signal(SIGKILL);
    agent->wait();

    const std::string text = testing::readFileOrDie(path);
    ASSERT_EQ(modeOf(path), 0600u) << "kill " << i;
    if (text == original) {
      ++unregistered;
      spread.unchanged();
      continue;
    }
    spread.changed();
    ASSERT_EQ(resaveConfig(dir.path(), text), text) << "kill " << i << " left a cut configuration:\n" << text;
    Config config;
    ASSERT_TRUE(decodeConfig(text, config));
    EXPECT_FALSE(config.Id.empty());
    (config.Server.Key.empty() ? withId : registered) += 1;
  }
  std::printf("agent: %d kills: %d before any save, %d after the id, %d after registration\n", kKills,
              unregistered, withId, registered);
  EXPECT_GT(withId + registered, 0);

  // A start after the last kill (over whatever it left) registers.
  auto agent = testing::startAgent(dir.path());
  ASSERT_TRUE(agent->waitForStderr("Agent started successfully.")) << agent->err();
  testing::waitUntil(isRegistered, 10s, 50ms);
  EXPECT_TRUE(isRegistered()) << agent->err();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0) << agent->err();
}

}  // namespace
}  // namespace halvora
