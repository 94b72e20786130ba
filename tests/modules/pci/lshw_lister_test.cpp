/*
 * Runs the lshw scanner against canned and failing programs and checks the devices, the error
 * texts and the console lines. A scan runs the program, parses its whole output and then extracts
 * the devices, so a failure in either of the first two steps gives an error and prints no device.
 * A fake runner supplies the output where its content matters; where starting the program matters,
 * the real runner works on a changed PATH.
 */
#include <gtest/gtest.h>

#include "lshw_fixtures.h"
#include "modules/pci/lshw_lister.h"
#include "pci_test_util.h"
#include "support/captured_output.h"
#include "support/fake_clock.h"
#include "support/fake_program_runner.h"
#include "support/test_support.h"

namespace halvora::pci {
namespace {

const TimePoint kScanTime = TimePoint::fromUnix(1781596222, 5, 3600);

// Runs one scan with the given programs, capturing the console.
struct ScanRun {
  Result<std::vector<PCIDevice>> devices;
  std::string console;
};

// Capturing begins after the scanner is built, so the console text holds what the scan itself
// printed.
ScanRun scan(ProgramRunner& programs) {
  testing::FakeClock clock(kScanTime);
  LshwLister scanner(programs, clock);
  testing::CapturedOutput out;
  auto devices = scanner.ScanPCIDevices();
  return ScanRun{std::move(devices), out.console()};
}

TEST(LshwLister, CreationPrintsItsLine) {
  testing::CapturedOutput out;
  auto scanner = NewLshwLister();
  EXPECT_EQ(out.console(), "PCI: Creating Linux PCI scanner (lshw)\n");
  EXPECT_NE(dynamic_cast<LshwLister*>(scanner.get()), nullptr);
}

TEST(LshwLister, ReadsTheListersTree) {
  testing::FakeProgramRunner programs;
  // The program succeeds but warns on stderr, and the warning must not turn the scan into a
  // failure.
  programs.answer("lshw", fixtures::kMachine, 0, "WARNING: output may be incomplete or inaccurate\n");
  testing::FakeClock clock(kScanTime);
  EXPECT_TRUE(LshwLister(programs, clock).CanScan());

  ScanRun run = scan(programs);
  ASSERT_TRUE(run.devices) << run.devices.error().message();
  EXPECT_EQ(programs.argsOf("lshw"), (std::vector<std::vector<std::string>>{{"-json", "-numeric"}}));
  EXPECT_EQ(testutil::identifiers(*run.devices),
            (std::vector<std::string>{"intel corporation [8086:1237@0000:00:00.0", "1af4:1041@0000:00:03.0",
                                      "8086:a36d@0000:00:14.0", "8086:15ef@0000:05:00.0", "8086:a348@0000:00:1f.3"}));
  for (const auto& d : *run.devices) {
    EXPECT_EQ(d.LastSeen, kScanTime) << "the clock's time, one for the whole scan";
    EXPECT_EQ(d.LastSeen.offset, 3600) << "in the local zone";
    EXPECT_TRUE(d.FirstSeen.isZero());
  }
  EXPECT_TRUE(run.console.starts_with("Found PCI device: [intel corporation [8086:1237] class=bridge")) << run.console;
  EXPECT_TRUE(run.console.ends_with("at 0000:00:1f.3\nTotal PCI devices found: 5\n")) << run.console;
}

TEST(LshwLister, AnEmptyTreeIsAnEmptyList) {
  testing::FakeProgramRunner programs;
  // The program worked and its tree has no PCI node, which is a success with a count of 0 and not
  // an error.
  programs.answer("lshw", R"({"id":"host","class":"system","children":[{"id":"core","businfo":"usb@1"}]})");
  ScanRun run = scan(programs);
  ASSERT_TRUE(run.devices);
  EXPECT_TRUE(run.devices->empty());
  EXPECT_EQ(run.console, "Total PCI devices found: 0\n");
}

TEST(LshwLister, UnreadableOutputFailsTheWholeScan) {
  // One field of the wrong type is enough to lose the devices of the whole tree. A width in quotes
  // is not converted, and a configuration value must be text. The error gives the path down to the
  // field, such as lshwNode.children.width, but not which child it was.
  struct Case {
    const char* output;
    const char* error;
  } cases[] = {
      {"", "failed to parse lshw JSON output: unexpected end of JSON input"},
      {"<html>", "failed to parse lshw JSON output: invalid JSON: "},
      {R"({"id":"host","children":[{"businfo":"pci@0000:00:00.0","width":"32"}]})",
       "failed to parse lshw JSON output: cannot unmarshal string into lshwNode.children.width of type int64"},
      {R"({"children":[{"businfo":"pci@0000:00:00.0","configuration":{"driver":false}}]})",
       "failed to parse lshw JSON output: cannot unmarshal bool into lshwNode.children.configuration of type string"},
      {R"([{"id":"host","businfo":"pci@0000:00:00.0"}])",
       "failed to parse lshw JSON output: cannot unmarshal array into lshwNode"},
  };
  for (const auto& c : cases) {
    testing::FakeProgramRunner programs;
    programs.answer("lshw", c.output);
    ScanRun run = scan(programs);
    ASSERT_FALSE(run.devices) << c.output;
    EXPECT_TRUE(run.devices.error().message().starts_with(c.error)) << run.devices.error().message();
    EXPECT_EQ(run.console, "") << "nothing is reported from a scan that fails";
  }
}

TEST(LshwLister, ListerFailures) {
  {
    testing::FakeProgramRunner programs;
    // The output describes a valid device, yet exit status 2 decides and no device is returned.
    programs.answer("lshw", R"({"businfo":"pci@0000:00:00.0"})", 2, "lshw: cannot open /proc\n");
    ScanRun run = scan(programs);
    ASSERT_FALSE(run.devices);
    EXPECT_EQ(run.devices.error().message(), "lshw failed: exit status 2, stderr: lshw: cannot open /proc\n");
    EXPECT_EQ(run.console, "");
  }
  // The real runner's failure texts, with fake programs first on PATH.
  {
    testing::FakePrograms fakes;
    // The shell writes to stderr and then kills itself, so the message names the signal in place
    // of an exit status and still carries the text written before.
    fakes.add("lshw", "echo partial >&2\nkill -9 $$");
    ScanRun run = scan(systemPrograms());
    ASSERT_FALSE(run.devices);
    EXPECT_EQ(run.devices.error().message(), "lshw failed: signal: killed, stderr: partial\n");
  }
  {
    testing::FakePrograms fakes;
    fakes.add("lshw", "");
    // The script is on PATH and has its execute bit, but its interpreter does not exist. The start
    // itself fails, which has an error text of its own, and the missing file is the interpreter
    // although the message names the script.
    testing::writeFile(fakes.dir() + "/lshw", "#!/nonexistent/interpreter\n", 0755);
    ScanRun run = scan(systemPrograms());
    ASSERT_FALSE(run.devices);
    EXPECT_EQ(run.devices.error().message(),
              "failed to execute lshw: fork/exec " + fakes.dir() + "/lshw: no such file or directory");
  }
}

TEST(LshwLister, MissingLister) {
  testing::TempDir empty;
  // PATH is narrowed to one empty directory, so an lshw installed on the machine cannot be found.
  testing::ScopedEnv path("PATH", empty.path());
  LshwLister scanner(systemPrograms(), systemClock());
  EXPECT_FALSE(scanner.CanScan());
  auto devices = scanner.ScanPCIDevices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(),
            "lshw command not found: exec: \"lshw\": executable file not found in $PATH");

  testing::writeFile(empty.file("lshw"), "#!/bin/sh\n", 0644);
  EXPECT_FALSE(scanner.CanScan()) << "a file that cannot be executed does not count";
}

}  // namespace
}  // namespace halvora::pci
