// Standard reason phrases of HTTP status codes, for answers that carry none
// (HTTP/2 has no reason phrase).
#pragma once

#include <string_view>

namespace halvora {

// "OK" for 200, "Not Found" for 404; empty for codes without a standard text.
std::string_view httpStatusText(long code);

}  // namespace halvora
