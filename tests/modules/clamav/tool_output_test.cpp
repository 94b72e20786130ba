/*
 * Checks the parsers that read what the ClamAV tools print and what a signature database header
 * holds. Each takes plain text, so no program is started. Where a count cannot be read, the result
 * is nullopt rather than 0, which keeps "unknown" apart from "no signatures". The scan output
 * parser instead fills in a ScanResult owned by the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "modules/clamav/tool_output.h"

namespace halvora::clamav {
namespace {

TEST(ClamAVVersionTest, TakesTheDottedVersionOrReturnsTheWholeOutput) {
  // The version is three dotted numbers after "ClamAV" and one blank. Without a match the output
  // comes back untouched, including its newline, so callers can't rely on getting a bare version.
  struct Case {
    std::string output, want;
  } cases[] = {
      {"ClamAV 1.0.7/27500/Mon Dec 16 09:30:00 2024\n", "1.0.7"},
      {"ClamAV 0.103.11\n", "0.103.11"},
      {"banner\nClamAV 1.4.2/27480/x\nClamAV 9.9.9\n", "1.4.2"},  // the first match wins
      {"ClamAV 1.0\n", "ClamAV 1.0\n"},                             // two parts only: no version
      {"ClamAV  1.0.7\n", "ClamAV  1.0.7\n"},                       // exactly one blank
      {"clamav 1.0.7\n", "clamav 1.0.7\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseClamAVVersion(c.output), c.want) << c.output;
}

TEST(ClamAVDatabaseInfoTest, CountComesFromTheLastTotalSignatureLine) {
  // Later lines replace earlier ones, so 10 followed by 20 gives 20. A line whose number does not
  // fit in 64 bits is passed over and keeps the earlier count, as with the 5 below.
  struct Case {
    std::string output;
    std::optional<int64_t> want;
  } cases[] = {
      {"Database: main.cvd\nTotal signatures: 6647427\n", 6647427},
      {"Total signatures: 10\nTotal signatures in daily: 20\n", 20},
      {"Total 3 of 4 signature files\n", 3},               // the first number of the line
      {"total signatures: 10\n", std::nullopt},            // case matters
      {"Total signatures: none\n", std::nullopt},          // no number
      {"Total signatures: 99999999999999999999999\n", std::nullopt},  // does not fit
      {"Total signatures: 5\nTotal signatures: 99999999999999999999999\n", 5},
      {"", std::nullopt},
      {"Total signatures: 7\r\n", 7},
      {std::string(70000, 'x') + "\nTotal signatures: 7\n", std::nullopt},  // an overlong line ends the reading
  };
  for (const auto& c : cases) EXPECT_EQ(parseDatabaseInfoCount(c.output), c.want) << c.output.substr(0, 60);
}

TEST(ClamAVDatabaseHeaderTest, FourthFieldOfASoundHeaderIsTheCount) {
  // Fields are split at colons, which is why the time is written 08-32. The count must be all
  // digits and closed by a further colon, as a cut-off header could otherwise yield a shortened
  // number. In the last case the 600 letters push the count past byte 611.
  struct Case {
    std::string header;
    std::optional<int64_t> want;
  } cases[] = {
      {"ClamAV-VDB:16 Sep 2021 08-32 -0400:62:6647427:90:abc:x:sigmgr:1631795735", 6647427},
      {"ClamAV-VDB:16 Dec 2024:27500:2070000:90:" + std::string(400, ' '), 2070000},
      {"ClamAV-VDB:time:62:", std::nullopt},          // no end of the field
      {"ClamAV-VDB:time:62::90", std::nullopt},       // empty count
      {"ClamAV-VDB:time:62:-5:90", std::nullopt},     // not digits
      {"ClamAV-VDB:time:62:12a:90", std::nullopt},
      {"ClamAV-VDB:time:62:99999999999999999999:90", std::nullopt},
      {"ClamAV-VDC:time:62:10:90", std::nullopt},     // wrong magic
      {"", std::nullopt},
      {"ClamAV-VDB:" + std::string(600, 'a') + ":1:2:3", std::nullopt},  // fields beyond the header do not count
  };
  for (const auto& c : cases) EXPECT_EQ(parseDatabaseHeaderCount(c.header), c.want) << c.header.substr(0, 60);
}

TEST(ClamAVScanOutputTest, CountsAndDetections) {
  ScanResult r;
  parseScanOutput(
      "/srv/a.txt: OK\n"
      "/srv/eicar.com: Eicar-Test-Signature FOUND\n"
      "/srv/odd: name: Win.Trojan.X-1 FOUND\r\n"  // a path holding ": " is cut at its first ": "
      "LibClamAV Warning: something\n"
      "weird FOUND line\n"                         // infected, but no detection without ": "
      "/srv/b: OK\n",
      r);
  // Of the six lines only the library warning is not counted as a scanned file. The FOUND line
  // without ": " raises InfectedFiles to 3, but the list gets two entries.
  EXPECT_EQ(r.ScannedFiles, 5);
  EXPECT_EQ(r.InfectedFiles, 3);
  ASSERT_TRUE(r.ThreatsList.has_value());
  ASSERT_EQ(r.ThreatsList->size(), 2u);
  EXPECT_EQ((*r.ThreatsList)[0].FilePath, "/srv/eicar.com");
  EXPECT_EQ((*r.ThreatsList)[0].ThreatName, "Eicar-Test-Signature");
  EXPECT_EQ((*r.ThreatsList)[0].Action, "detected");
  EXPECT_EQ((*r.ThreatsList)[1].FilePath, "/srv/odd");
  // The threat name is the piece between the first and the second ": ", so the real signature at
  // the end of that line is not reported.
  EXPECT_EQ((*r.ThreatsList)[1].ThreatName, "name");
}

TEST(ClamAVScanOutputTest, NothingFoundLeavesTheListNull) {
  ScanResult r;
  parseScanOutput("", r);
  parseScanOutput("LibClamAV Warning: x\n", r);
  EXPECT_EQ(r.ScannedFiles, 0);
  EXPECT_EQ(r.InfectedFiles, 0);
  EXPECT_FALSE(r.ThreatsList.has_value());
}

TEST(ClamAVScanOutputTest, OverlongLineEndsTheReadingKeepingWhatWasCounted) {
  ScanResult r;
  // The 65536 letters exceed the line limit, so /b is never reached, while the detection in /a
  // stays counted.
  parseScanOutput("/a: X FOUND\n" + std::string(64 * 1024, 'y') + "\n/b: Y FOUND\n", r);
  EXPECT_EQ(r.InfectedFiles, 1);
  ASSERT_TRUE(r.ThreatsList.has_value());
  EXPECT_EQ(r.ThreatsList->size(), 1u);
}

}  // namespace
}  // namespace halvora::clamav
