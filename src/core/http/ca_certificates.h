// A private CA for the HTTP client: the PEM certificates of a file, checked
// with OpenSSL before the client trusts exactly them.
//
// Pure functions apart from the file read; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace halvora {

// Every "CERTIFICATE" PEM block of the text that parses as an X.509
// certificate, written out again as PEM (other blocks and text between them
// are dropped). Fails with "failed to parse CA certificate" when there is
// none.
[[nodiscard]] Result<std::string> parseCaCertificates(std::string_view pem);

// A CA file larger than this is refused unread.
inline constexpr size_t kMaxCaFileBytes = 1024 * 1024;

// Reads the file and parses it as above. Only a regular file of at most
// kMaxCaFileBytes is read; a read failure (those refusals included) gives
// "failed to read CA certificate: <reason>".
[[nodiscard]] Result<std::string> loadCaCertificates(const std::string& path);

}  // namespace halvora
