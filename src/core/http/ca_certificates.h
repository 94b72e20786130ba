// A private CA for the HTTP client: the PEM certificates of a file, checked
// with OpenSSL before the client trusts exactly them.
//
// Pure functions apart from the file read; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace halvora {

// Every "CERTIFICATE" PEM block of the text that parses as an X.509
// certificate, written out again as PEM (other blocks and text between them
// are dropped). Fails with "failed to parse CA certificate" when there is
// none.
[[nodiscard]] Result<std::string> parseCaCertificates(std::string_view pem);

// Reads the file and parses it as above. A read failure gives
// "failed to read CA certificate: <reason>".
[[nodiscard]] Result<std::string> loadCaCertificates(const std::string& path);

}  // namespace halvora
