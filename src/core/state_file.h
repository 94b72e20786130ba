// JSON state files: the one way modules load and save what they keep
// between runs (baselines, inventories, journals, read positions, buffers).
//
// Loading reads the file (bounded in size), parses it and decodes it into a
// copy of a base value, under an explicit policy for a missing and for a
// damaged file. Saving encodes the value (indented, keys in order), creates
// the directory if asked, and replaces the file atomically: temporary file,
// fsync, rename, so a crash leaves either the old or the new content.
//
// Errors are wrapped in the caller's own context texts (StateFileTexts).
// Not synchronised: callers serialise load-change-save sequences of a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/value.h"

namespace halvora {

// The context each failure is wrapped in ("<text>: <cause>").
struct StateFileTexts {
  std::string_view createDirectory = "failed to create state directory";
  std::string_view read = "failed to read state file";
  std::string_view parse = "failed to parse state file";
  std::string_view encode = "failed to marshal state";
  std::string_view write = "failed to write temporary state file";
  std::string_view rename = "failed to rename state file";
};

struct StateFileOptions {
  enum class Missing { Absent, Fail };  // a missing file: nullopt, or an error
  enum class Damaged { Fail, Absent };  // unparsable or wrongly typed content
  Missing missing = Missing::Absent;
  Damaged damaged = Damaged::Fail;
  // Told why a damaged file was passed over (Damaged::Absent only).
  std::function<void(const Error&)> onDamaged;
  // The directory is created (with parents, 0755) before loading / saving.
  bool createDirectoryOnLoad = false;
  bool createDirectoryOnSave = true;
  mode_t mode = 0644;
  int indent = 2;
  // A larger file counts as unreadable, so a damaged or planted file cannot
  // make the agent hold gigabytes.
  size_t maxBytes = 64 * 1024 * 1024;
  DecodeOptions decoding = kJsonDocument;
  StateFileTexts texts;
};

namespace state_file_detail {
// The parsed document, or nullopt for a missing file or a damaged one the
// policy passes over.
[[nodiscard]] Result<std::optional<Value>> loadDocument(const std::string& path, const StateFileOptions& options);
// The error for content that does not decode; applies the damage policy
// (nullopt: pass over).
std::optional<Error> damaged(const Error& cause, const StateFileOptions& options);
}  // namespace state_file_detail

// The file's content decoded over `base` (keys absent from the file keep the
// base's values); nullopt when the file is missing or passed over as
// damaged. On an error nothing of the caller's is changed.
template <IsRecord T>
[[nodiscard]] Result<std::optional<T>> loadStateFile(const std::string& path, T base,
                                                     const StateFileOptions& options = {}) {
  auto document = state_file_detail::loadDocument(path, options);
  if (!document) return fail(document.error());
  if (!*document) return std::optional<T>();
  if (auto st = fromValue(**document, base, options.decoding); !st) {
    if (auto e = state_file_detail::damaged(st.error(), options)) return fail(*e);
    return std::optional<T>();
  }
  return std::optional<T>(std::move(base));
}

// Writes the value as the file's new content, atomically.
[[nodiscard]] Status saveStateFile(const std::string& path, const Value& content, const StateFileOptions& options = {});

template <IsRecord T>
[[nodiscard]] Status saveStateFile(const std::string& path, const T& record, const StateFileOptions& options = {}) {
  return saveStateFile(path, toValue(record), options);
}

}  // namespace halvora
