#include "core/environment.h"

#include <cstdlib>

namespace halvora {
namespace {

class ProcessEnvironment : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    // The agent never changes its own environment after start, so reading it
    // from several threads is safe.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

const Environment& systemEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

}  // namespace halvora
