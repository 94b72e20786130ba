/*
 * Turns text from the ClamAV tools and the header of a signature database into a version,
 * signature counts and scan records. Both count parsers cut out a run of digits and hand it to
 * toCount, so a number too large for int64_t gives no count instead of a wrong one.
 * parseScanOutput adds to the caller's result, so repeated calls accumulate.
 */
#include "modules/clamav/tool_output.h"

#include <re2/re2.h>

#include <charconv>

#include "core/lines.h"

namespace halvora::clamav {
namespace {

// Decimal digits to a count; nothing when they do not fit.
std::optional<int64_t> toCount(std::string_view digits) {
  int64_t n = 0;
  // from_chars needs no terminating zero, so views into larger text work; overflow and empty input
  // both show up in ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string parseClamAVVersion(std::string_view output) {
  // Compiled once, on the first call. "ClamAV 1.0.3/27000" gives "1.0.3".
  static const RE2 kVersion(R"(ClamAV (\d+\.\d+\.\d+))");
  std::string version;
  if (RE2::PartialMatch(output, kVersion, &version)) return version;
  return std::string(output);
}

std::optional<int64_t> parseDatabaseInfoCount(std::string_view output) {
  std::optional<int64_t> count;
  forEachLine(output, [&](std::string_view line) {
    if (line.find("Total") == std::string_view::npos || line.find("signature") == std::string_view::npos) return;
    size_t start = 0;
    while (start < line.size() && !isDigit(line[start])) ++start;
    if (start == line.size()) return;
    size_t end = start;
    while (end < line.size() && isDigit(line[end])) ++end;
    // A number that does not fit leaves the count of an earlier matching line in place.
    if (auto n = toCount(line.substr(start, end - start))) count = n;
  });
  return count;
}

std::optional<int64_t> parseDatabaseHeaderCount(std::string_view header) {
  static constexpr std::string_view kMagic = "ClamAV-VDB:";
  header = header.substr(0, kDatabaseHeaderSize);
  if (!header.starts_with(kMagic)) return std::nullopt;
  // Fields: magic, build time, version, signatures.
  size_t pos = 0;
  // Each round moves pos just past the next colon: in "ClamAV-VDB:T:58:2000:" the third leaves it
  // at the "2" of "2000".
  for (int i = 0; i < 3; ++i) {
    pos = header.find(':', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    ++pos;
  }
  size_t end = header.find(':', pos);
  // The closing colon must lie within the header; without this check a number cut off at the end
  // would pass as a smaller count.
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view field = header.substr(pos, end - pos);
  if (field.empty()) return std::nullopt;
  // from_chars alone would accept a leading minus sign.
  for (char c : field) {
    if (!isDigit(c)) return std::nullopt;
  }
  return toCount(field);
}

void parseScanOutput(std::string_view output, ScanResult& result) {
  static constexpr std::string_view kFound = " FOUND";
  static constexpr std::string_view kSep = ": ";
  forEachLine(output, [&](std::string_view line) {
    if (line.ends_with(": OK")) {
      ++result.ScannedFiles;
      return;
    }
    if (line.find(kFound) == std::string_view::npos) return;
    // Counted before the name is cut out, so a line without a separator still counts as infected
    // but adds no detection.
    ++result.InfectedFiles;
    ++result.ScannedFiles;
    size_t first = line.find(kSep);
    if (first == std::string_view::npos) return;
    std::string_view rest = line.substr(first + kSep.size());
    std::string name(rest.substr(0, rest.find(kSep)));
    // For "/tmp/a: Eicar FOUND", first is 6, rest is "Eicar FOUND" and the name left is "Eicar".
    if (size_t f = name.find(kFound); f != std::string::npos) name.erase(f, kFound.size());
    if (!result.ThreatsList) result.ThreatsList.emplace();
    result.ThreatsList->push_back(ThreatInfo{std::string(line.substr(0, first)), std::move(name), "detected"});
  });
}

}  // namespace halvora::clamav
