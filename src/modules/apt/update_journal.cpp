#include "modules/apt/update_journal.h"

#include <errno.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"

namespace halvora {
namespace {

Status ensureDirectory(const std::string& path) {
  if (auto s = mkdirAll(dirName(path), 0755); !s) return wrapFail("failed to create journal directory", s.error());
  return {};
}

}  // namespace

Result<UpdateJournal> loadUpdateJournal(const std::string& path) {
  if (auto s = ensureDirectory(path); !s) return fail(s.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return UpdateJournal{};
  auto text = readFile(path);
  if (!text) return wrapFail("failed to read journal", text.error());

  UpdateJournal journal;
  auto parsed = parseJson(*text);
  Status decoded = parsed ? fromValue(*parsed, journal, KeyMatch::ExactThenFold) : Status(fail(parsed.error()));
  if (!decoded) {
    logf("Warning: corrupted update journal, starting fresh: {}", decoded.error().message());
    return UpdateJournal{};
  }
  return journal;
}

Status saveUpdateJournal(const std::string& path, const UpdateJournal& journal) {
  if (auto s = ensureDirectory(path); !s) return s;
  auto json = toJson(toValue(journal), 2);
  if (!json) return wrapFail("failed to marshal journal", json.error());
  if (auto w = atomicWrite(path, *json, 0644); !w) return wrapFail("failed to write journal", w.error().error);
  return {};
}

}  // namespace halvora
