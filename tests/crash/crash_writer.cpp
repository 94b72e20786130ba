// Saves one of the agent's files again and again through its real save path,
// until it is killed: the crash-safety test kills it at random moments and
// checks what is left on disk.
//
// Usage: halvora_crash_writer <config|pci|filewatch|journal|positions|buffer> <directory>
// Starts from what the directory holds (a leftover of an earlier kill
// included), prints "ready" once loaded, and prints "save failed: ..." and
// exits 1 if a save fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "modules/apt/update_journal.h"
#include "modules/filewatch/baseline_store.h"
#include "modules/logs/file_state.h"
#include "modules/logs/log_buffer.h"
#include "modules/pci/inventory_store.h"
#include "services/settings/settings_service.h"

using namespace halvora;

namespace {

[[noreturn]] void failed(const std::string& why) {
  std::fprintf(stderr, "save failed: %s\n", why.c_str());
  std::exit(1);
}

// Told once the file's previous content is loaded: the kills that follow all
// land in the save loop.
void ready() { std::fputs("ready\n", stderr); }

void check(const Status& st) {
  if (!st) failed(st.error().message());
}

// Large enough that a save takes more than one write call.
std::string filler(int i) { return std::string(16 * 1024, static_cast<char>('a' + i % 26)); }

// SaveSettings reports a failure only in the log: any line after loading is one.
class FailOnOutput final : public OutputSink {
 public:
  void write(OutputStream, std::string_view bytes) override { failed(std::string(bytes)); }
};

[[noreturn]] void saveConfig(const std::string& dir) {
  auto settings = SettingsService::LoadFrom(dir);
  static FailOnOutput failOnOutput;
  setOutputSink(&failOnOutput);
  ready();
  for (int i = 0;; ++i) {
    settings->setCredentials("key-" + std::to_string(i), filler(i));
    settings->SaveSettings();
  }
}

[[noreturn]] void savePci(const std::string& dir) {
  pci::InventoryStore manager(dir + "/pci_state.json", systemClock());
  check(manager.LoadState());
  ready();
  for (int i = 0;; ++i) {
    std::vector<pci::PCIDevice> devices;
    for (int d = 0; d < 40 + i % 7; ++d) {
      pci::PCIDevice device;
      device.VendorID = "8086";
      device.DeviceID = std::to_string(1000 + d);
      device.BusLocation = "0000:00:" + std::to_string(d) + ".0";
      device.DeviceName = filler(i).substr(0, 200);
      devices.push_back(device);
    }
    check(manager.UpdateState(devices, {}));
  }
}

[[noreturn]] void saveFilewatch(const std::string& dir) {
  filewatch::BaselineStore manager(dir + "/filewatch.json", systemClock());
  check(manager.Load());
  ready();
  for (int i = 0;; ++i) {
    manager.UpdatePathState("/srv/" + std::to_string(i % 300) + "/" + filler(i).substr(0, 40), systemClock().localTime(), i);
    check(manager.Save());
  }
}

[[noreturn]] void saveJournal(const std::string& dir) {
  const std::string path = dir + "/update_journal.json";
  auto journal = apt::loadUpdateJournal(path);
  if (!journal) failed(journal.error().message());
  ready();
  for (int i = 0;; ++i) {
    journal->Packages["package-" + std::to_string(i % 300)] =
        apt::PackageUpdateEntry{"1." + std::to_string(i) + "-" + filler(i).substr(0, 30), systemClock().localTime()};
    check(apt::saveUpdateJournal(path, *journal));
  }
}

[[noreturn]] void savePositions(const std::string& dir) {
  const std::string path = dir + "/positions.json";
  auto state = logs::loadFileState(path);
  if (!state) failed(state.error().message());
  ready();
  for (int i = 0;; ++i) {
    state->SetFileInfo("/var/log/" + std::to_string(i % 300) + "/" + filler(i).substr(0, 60),
                       logs::FileInfo{i, static_cast<uint64_t>(i) * 7, systemClock().localTime(), i * 2});
    check(logs::saveFileState(path, *state));
  }
}

[[noreturn]] void saveBuffer(const std::string& dir) {
  const std::string path = dir + "/buffer.json";
  logs::LogBuffer buffer;
  check(buffer.LoadFromFile(path));
  ready();
  for (int i = 0;; ++i) {
    check(buffer.Add({LogEntry{systemClock().localTime(), filler(i).substr(0, 300 + i % 500), "/var/log/app.log",
                               {{"app", "web"}}}}));
    check(buffer.SaveToFile(path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <config|pci|filewatch|journal|positions|buffer> <directory>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1], dir = argv[2];
  if (kind == "config") saveConfig(dir);
  if (kind == "pci") savePci(dir);
  if (kind == "filewatch") saveFilewatch(dir);
  if (kind == "journal") saveJournal(dir);
  if (kind == "positions") savePositions(dir);
  if (kind == "buffer") saveBuffer(dir);
  std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
  return 2;
}
