// Parsers of what the scanner and its database files print, as pure
// functions over text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modules/clamav/clamav_records.h"

namespace halvora::clamav {

// The three-part version after "ClamAV " in `clamscan --version` output; the
// whole output unchanged when there is none.
std::string parseClamAVVersion(std::string_view output);

// The signature count of `clamscan --database-info` output: the first number
// on the last line holding both "Total" and "signature". Nothing when no such
// line carries a number that fits.
std::optional<int64_t> parseDatabaseInfoCount(std::string_view output);

// Signature databases start with a 512-byte text header
// "ClamAV-VDB:<time>:<version>:<signatures>:...". The count of its fourth
// field; nothing when the header is damaged.
std::optional<int64_t> parseDatabaseHeaderCount(std::string_view header);
inline constexpr size_t kDatabaseHeaderSize = 512;

// Adds the scanner's lines to the result: "PATH: OK" counts a scanned file,
// "PATH: NAME FOUND" an infected one and its detection. Reading stops at a
// line of 64 KiB or more.
void parseScanOutput(std::string_view output, ScanResult& result);

}  // namespace halvora::clamav
