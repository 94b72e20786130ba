/*
 * Moves JSON documents between disk and memory and turns each failure into an error carrying the
 * caller's context text. Loading can end in a document, an error or an empty optional, and the
 * caller's policies decide between the last two. The typed loader in the header reuses the same
 * damage policy when a parsed document does not decode.
 */
#include "core/state_file.h"

#include "core/fs.h"
#include "core/json.h"

namespace halvora {
namespace state_file_detail {

std::optional<Error> damaged(const Error& cause, const StateFileOptions& options) {
  Error e = Error::wrap(options.texts.parse, cause);
  if (options.damaged == StateFileOptions::Damaged::Fail) return e;
  if (options.onDamaged) options.onDamaged(cause);
  return std::nullopt;
}

Result<std::optional<Value>> loadDocument(const std::string& path, const StateFileOptions& options) {
  if (options.createDirectoryOnLoad) {
    if (auto s = mkdirAll(dirName(path), 0755); !s) return wrapFail(options.texts.createDirectory, s.error());
  }
  auto text = readFile(path, options.maxBytes);
  if (!text) {
    // Only "not found" can count as absent; other read failures are errors under either policy.
    if (text.error().isNotFound() && options.missing == StateFileOptions::Missing::Absent) {
      return std::optional<Value>();
    }
    return wrapFail(options.texts.read, text.error());
  }
  auto parsed = parseJson(*text);
  if (!parsed) {
    // No error from the policy means the damaged file is treated like a missing one.
    if (auto e = damaged(parsed.error(), options)) return fail(*e);
    return std::optional<Value>();
  }
  return std::optional<Value>(std::move(*parsed));
}

}  // namespace state_file_detail

Status saveStateFile(const std::string& path, const Value& content, const StateFileOptions& options) {
  if (options.createDirectoryOnSave) {
    if (auto s = mkdirAll(dirName(path), 0755); !s) return wrapFail(options.texts.createDirectory, s.error());
  }
  // Encoding comes before the write, so a value that cannot be encoded leaves the existing file
  // untouched.
  auto text = toJson(content, options.indent);
  if (!text) return wrapFail(options.texts.encode, text.error());
  auto written = atomicWrite(path, *text, options.mode);
  if (!written) {
    const AtomicWriteFailure& f = written.error();
    return wrapFail(f.stage == AtomicWriteFailure::Rename ? options.texts.rename : options.texts.write, f.error);
  }
  return {};
}

}  // namespace halvora
