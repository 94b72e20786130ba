// The read-position file, which a crash or a person may leave damaged: a
// decoded state must encode and decode to itself.
#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "modules/logs/file_state.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(log_positions) {
  fuzz::silenceOutput();
  auto state = logs::decodeFileState(fuzz::asText(data, size));
  if (!state) return 0;
  auto text = logs::encodeFileState(*state);
  if (!text) std::abort();
  auto again = logs::decodeFileState(*text);
  if (!again || again->Files.size() != state->Files.size()) std::abort();
  for (const auto& [path, info] : state->Files) {
    auto other = again->GetFileInfo(path);
    if (!other || other->Offset != info.Offset || other->Inode != info.Inode || other->FileSize != info.FileSize ||
        other->LastRead != info.LastRead) {
      std::abort();
    }
  }
  return 0;
}
