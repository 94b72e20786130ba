// The development server's data directory: numbered JSON records of what it
// received, and the files through which a person or a test steers its
// answers. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/value.h"

namespace halvora::devserver {

class DataStore {
 public:
  explicit DataStore(std::string root) : root_(std::move(root)) {}

  // Creates the directory and its sub-directories.
  [[nodiscard]] Status prepare();
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes v as indented JSON to <dir>/NNNNNN.json, numbered from 1 (after
  // any files already there). Returns the file's path.
  [[nodiscard]] Result<std::string> storeNumbered(const std::string& dir, const Value& v);
  // The JSON file at rel; nullopt when it does not exist. Integral numbers
  // come back as integers, so MessagePack answers carry integers.
  [[nodiscard]] Result<std::optional<Value>> readJson(const std::string& rel) const;
  // Reads and removes the file, at most one caller getting it.
  [[nodiscard]] Result<std::optional<Value>> takeJson(const std::string& rel);
  [[nodiscard]] Status writeJson(const std::string& rel, const Value& v);
  // Runs f with the queue lock held, for read-modify-write of queue files.
  template <class F>
  auto withQueueLock(F&& f) {
    std::lock_guard lock(queueMu_);
    return f();
  }

 private:
  Result<std::optional<Value>> readJsonUnlocked(const std::string& rel) const;

  std::string root_;
  std::mutex numberMu_;
  std::map<std::string, long> next_;  // dir -> next number
  std::recursive_mutex queueMu_;
};

// A value read from JSON with its integral doubles made integers.
Value withIntegers(Value v);

}  // namespace halvora::devserver
