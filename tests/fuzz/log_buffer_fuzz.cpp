// The buffer file: any content either loads or is refused; what loads
// encodes, reloads with the same entries, and is bounded when added.
#include <cstdlib>

#include "fuzz/fuzz_target.h"
#include "modules/logs/log_buffer.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(log_buffer) {
  fuzz::silenceOutput();
  auto entries = logs::decodeBuffer(fuzz::asText(data, size));
  if (!entries) return 0;
  auto text = logs::encodeBuffer(*entries);
  if (!text) std::abort();
  auto again = logs::decodeBuffer(*text);
  if (!again || again->size() != entries->size()) std::abort();
  for (size_t i = 0; i < entries->size(); ++i) {
    const LogEntry &a = (*again)[i], &b = (*entries)[i];
    if (a.Timestamp != b.Timestamp || a.Line != b.Line || a.FilePath != b.FilePath || a.Labels != b.Labels) std::abort();
  }
  logs::LogBuffer buffer;
  (void)buffer.Add(std::move(*entries));
  if (buffer.Count() > logs::kMaxBufferEntries || buffer.SizeBytes() > logs::kMaxBufferBytes) std::abort();
  return 0;
}
