// A module whose every answer a test sets, recording the configurations it
// was asked to check and apply.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/module.h"

namespace halvora::testing {

// Stands in for a real module: the getters hand back the public fields, while validation and
// reconciliation first record the desired value and then ask the matching callback. Left as they
// are, the callbacks accept every configuration and report no result.
class FakeModule final : public ModuleInterface {
 public:
  using Reconcile = std::function<Result<std::optional<ReconciliationResult>>(const Value&)>;
  using Validate = std::function<Status(const Value&)>;

  explicit FakeModule(std::string name) : name_(std::move(name)) {}

  // What the module answers; set before the pass runs.
  std::atomic<bool> canRun{true};
  Result<Value> currentState = Value(ValueMap{});
  ValueMap data;
  Validate validate = [](const Value&) -> Status { return {}; };
  Reconcile reconcile = [](const Value&) -> Result<std::optional<ReconciliationResult>> { return std::nullopt; };

  bool CanRun() override { return canRun; }
  ValueMap CollectModuleData() override { return data; }
  std::optional<CommandTable> GetCommands() override { return std::nullopt; }
  Result<Value> GetCurrentState() override { return currentState; }
  std::string GetName() const override { return name_; }
  // The callback runs while mu_ is held, so validate must not call validated() or applied() on the
  // same module: std::mutex is not recursive.
  Status ValidateDesiredState(const Value& desired) override {
    std::lock_guard lock(mu_);
    validated_.push_back(desired);
    return validate(desired);
  }
  Result<std::optional<ReconciliationResult>> ReconcileToDesiredState(const Value& desired) override {
    {
      // The lock covers only the recording, so reconcile may read applied() or block without
      // holding up other threads.
      std::lock_guard lock(mu_);
      applied_.push_back(desired);
    }
    return reconcile(desired);
  }

  // Returns a copy, so the caller can go through it without the lock.
  std::vector<Value> validated() const {
    std::lock_guard lock(mu_);
    return validated_;
  }
  std::vector<Value> applied() const {
    std::lock_guard lock(mu_);
    return applied_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::vector<Value> validated_;
  std::vector<Value> applied_;
};

}  // namespace halvora::testing
