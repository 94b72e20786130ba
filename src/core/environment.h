// Environment: where the agent reads its environment variables, so tests can
// pass their own instead of changing the process's.
//
// Thread-safe: lookups only read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace halvora {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value; nullopt when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// The process's own environment.
const Environment& systemEnvironment();

// A fixed set of variables, for tests and for callers that build one.
class MapEnvironment : public Environment {
 public:
  explicit MapEnvironment(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace halvora
