// What the scanner prints and the headers of its database files: a scanned
// file's name is chosen by whoever wrote the file.
#include "fuzz/fuzz_target.h"
#include "modules/clamav/scan_command.h"
#include "modules/clamav/tool_output.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(clamav_output) {
  fuzz::silenceOutput();
  const std::string_view text = fuzz::asText(data, size);
  clamav::ScanResult result;
  clamav::parseScanOutput(text, result);
  if (result.ScannedFiles < result.InfectedFiles) __builtin_trap();
  if (result.ThreatsList && static_cast<int64_t>(result.ThreatsList->size()) > result.InfectedFiles) __builtin_trap();
  (void)clamav::parseClamAVVersion(text);
  if (auto n = clamav::parseDatabaseInfoCount(text); n && *n < 0) __builtin_trap();
  if (auto n = clamav::parseDatabaseHeaderCount(text); n && *n < 0) __builtin_trap();
  (void)clamav::exclusionPattern(text);
  return 0;
}
