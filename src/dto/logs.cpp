#include "dto/logs.h"

#include <string.h>

namespace halvora {

// explicit_bzero is not optimised away like a plain fill before a free.
void LokiConfig::Destroy() { ::explicit_bzero(Password.data(), Password.size()); }

}  // namespace halvora
