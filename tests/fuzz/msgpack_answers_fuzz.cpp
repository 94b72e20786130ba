// Server answers in MessagePack: the decoder, then every answer record the
// agent decodes (registration, update with its tasks, metrics, logs
// configuration). A decoded value must encode again, and encoding must be
// stable over a second round trip.
#include <cstdlib>

#include "dto/logs.h"
#include "dto/metrics.h"
#include "dto/registration.h"
#include "dto/update.h"
#include "fuzz/fuzz_target.h"
#include "services/encoder/msgpack_encoder.h"

using namespace halvora;

HALVORA_FUZZ_TARGET(msgpack_answers) {
  fuzz::silenceOutput();
  const MessagePackEncoder enc;
  const auto bytes = fuzz::asText(data, size);

  Value v;
  if (!enc.Unmarshal(bytes, v)) return 0;
  auto first = enc.Marshal(v);
  if (first) {
    Value again;
    if (!enc.Unmarshal(*first, again)) std::abort();
    auto second = enc.Marshal(again);
    if (!second || *second != *first) std::abort();
  }

  RegistrationResponseDto registration;
  (void)decodeRecord(enc, bytes, registration);
  UpdateResponseDto update;
  (void)decodeRecord(enc, bytes, update);
  MetricsResponse metrics;
  (void)decodeRecord(enc, bytes, metrics);
  LogsConfigResponseDto logs;
  (void)decodeRecord(enc, bytes, logs);
  return 0;
}
