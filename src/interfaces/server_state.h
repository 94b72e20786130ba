// Narrow interfaces through which the update exchange hands parts of the
// server state to the modules that take them.
#pragma once

#include <string>
#include <vector>

namespace halvora {

// Implemented by the filewatch module: the server's exclusion patterns
// replace the module's own list.
class ExcludePatternsReceiver {
 public:
  virtual ~ExcludePatternsReceiver() = default;
  virtual void UpdateExcludePatterns(const std::vector<std::string>& patterns) = 0;
};

}  // namespace halvora
