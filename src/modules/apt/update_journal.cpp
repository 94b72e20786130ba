/*
 * Reads and writes the update journal through the generic state file functions, both with the same
 * options, so that damage handling and error texts are set in one place.
 */
#include "modules/apt/update_journal.h"

#include "core/log.h"
#include "core/state_file.h"

namespace halvora::apt {
namespace {

StateFileOptions journalFileOptions() {
  StateFileOptions o;
  o.damaged = StateFileOptions::Damaged::Absent;
  o.onDamaged = [](const Error& e) { logf("Warning: corrupted update journal, starting fresh: {}", e.message()); };
  o.createDirectoryOnLoad = true;
  o.texts.createDirectory = "failed to create journal directory";
  o.texts.read = "failed to read journal";
  o.texts.encode = "failed to marshal journal";
  o.texts.write = "failed to write journal";
  o.texts.rename = "failed to write journal";
  return o;
}

}  // namespace

Result<UpdateJournal> loadUpdateJournal(const std::string& path) {
  auto loaded = loadStateFile(path, UpdateJournal{}, journalFileOptions());
  if (!loaded) return fail(loaded.error());
  // A successful load may still carry no value; the caller then gets an empty journal to add its
  // entry to.
  return std::move(*loaded).value_or(UpdateJournal{});
}

Status saveUpdateJournal(const std::string& path, const UpdateJournal& journal) {
  return saveStateFile(path, journal, journalFileOptions());
}

}  // namespace halvora::apt
