/*
 * Keeps JSON values as files below one data directory: numbered records that pile up per
 * subdirectory, and named documents that are read, replaced or taken. prepare() has to create the
 * subdirectories first. Whatever is read back passes through withIntegers(), so whole numbers
 * leave as integers. numberMu_ guards the counters, queueMu_ the taking of documents.
 */
#include "data_store.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/fs.h"
#include "core/json.h"

namespace halvora::devserver {
namespace {

// The highest NNNNNN of NNNNNN.json files in dir (0 when none).
long highestNumber(const std::string& dir) {
  long best = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".json")) continue;
    char* end = nullptr;
    long n = std::strtol(name.c_str(), &end, 10);
    // "000012.json" parses to 12 with ".json" left over and counts; "notes.json" leaves the whole
    // name over and is skipped.
    if (end != nullptr && std::string(end) == ".json" && n > best) best = n;
  }
  closedir(d);
  return best;
}

}  // namespace

Value withIntegers(Value v) {
  switch (v.kind()) {
    case Value::Kind::Double: {
      double d = v.asDouble();
      // 2.0 becomes 2, while 2.5 stays a double. The bound lies just below 2^53, up to which a
      // double holds every integer exactly.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e15) return Value(static_cast<long long>(d));
      return v;
    }
    case Value::Kind::List:
      for (auto& e : v.asList()) e = withIntegers(std::move(e));
      return v;
    case Value::Kind::Map:
      for (auto& [k, e] : v.asMap()) e = withIntegers(std::move(e));
      return v;
    default:
      return v;
  }
}

Status DataStore::prepare() {
  for (const char* sub : {"", "requests", "queue", "metrics", "reconciliation", "loki"}) {
    if (auto s = mkdirAll(path(sub), 0755); !s) return s;
  }
  return {};
}

Result<std::string> DataStore::storeNumbered(const std::string& dir, const Value& v) {
  auto text = toJson(v, 2);
  if (!text) return fail(text.error());
  long n = 0;
  {
    std::lock_guard lock(numberMu_);
    auto it = next_.find(dir);
    // The directory is scanned only at its first use, so numbering goes on after a restart: with
    // 000012.json present, the next file is 000013.json.
    if (it == next_.end()) it = next_.emplace(dir, highestNumber(path(dir)) + 1).first;
    n = it->second++;
  }
  std::string file = path(fmt::format("{}/{:06d}.json", dir, n));
  if (auto w = atomicWrite(file, *text + "\n", 0644); !w) return fail(w.error().error);
  return file;
}

Result<std::optional<Value>> DataStore::readJsonUnlocked(const std::string& rel) const {
  auto text = readFile(path(rel));
  if (!text) {
    // A file that does not exist is no error but an empty optional; one that exists and cannot be
    // read is.
    if (!pathExists(path(rel))) return std::optional<Value>();
    return fail(text.error());
  }
  auto v = parseJson(*text);
  if (!v) return fail(Error::wrap(path(rel), v.error()));
  return std::optional<Value>(withIntegers(std::move(*v)));
}

Result<std::optional<Value>> DataStore::readJson(const std::string& rel) const { return readJsonUnlocked(rel); }

Result<std::optional<Value>> DataStore::takeJson(const std::string& rel) {
  // Reading and unlinking under one lock keeps two callers from taking the same document. One that
  // fails to parse stays on disk.
  std::lock_guard lock(queueMu_);
  auto v = readJsonUnlocked(rel);
  if (v && v->has_value()) ::unlink(path(rel).c_str());
  return v;
}

Status DataStore::writeJson(const std::string& rel, const Value& v) {
  auto text = toJson(v, 2);
  if (!text) return fail(text.error());
  if (auto w = atomicWrite(path(rel), *text + "\n", 0644); !w) return fail(w.error().error);
  return {};
}

}  // namespace halvora::devserver
