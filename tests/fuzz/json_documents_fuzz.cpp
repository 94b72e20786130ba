// JSON the agent reads: server answers under protocol json, the desired
// state, and the state files the modules keep (pci inventory, filewatch
// baselines, apt update journal). The reader must keep its bounds, and a
// parsed value must write out and read back to the same text.
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "core/record.h"
#include "dto/metrics.h"
#include "dto/reconciliation.h"
#include "dto/registration.h"
#include "dto/update.h"
#include "fuzz/fuzz_target.h"
#include "modules/apt/apt_records.h"
#include "modules/filewatch/filewatch_state.h"
#include "modules/pci/pci_state.h"
#include "services/encoder/json_encoder.h"

using namespace halvora;

namespace {

// What the writer writes must read back; from then on the text is stable.
// (The first pass may settle a number: -0.0 is written "-0", read as 0.)
std::string writeAndRead(const Value& v, Value& back) {
  auto text = toJson(v);
  if (!text) return {};
  auto parsed = parseJson(*text);
  if (!parsed) std::abort();
  back = std::move(*parsed);
  return *text;
}

void roundTrip(const Value& v) {
  if (!toJson(v)) return;  // values JSON cannot hold (NaN) are refused, not written
  Value once, twice, thrice;
  writeAndRead(v, once);
  const std::string second = writeAndRead(once, twice);
  if (writeAndRead(twice, thrice) != second) std::abort();
}

}  // namespace

HALVORA_FUZZ_TARGET(json_documents) {
  fuzz::silenceOutput();
  const auto text = fuzz::asText(data, size);

  auto typed = parseJson(text);
  if (typed) {
    roundTrip(*typed);
    pci::PCIState pciState;
    (void)fromValue(*typed, pciState, kJsonDocument);
    apt::UpdateJournal journal;
    (void)fromValue(*typed, journal, kJsonDocument);
  }
  (void)filewatch::decodeState(text);

  auto doubles = parseJson(text, JsonNumbers::AllDoubles);
  if (doubles) {
    DesiredState desired;
    (void)fromValue(*doubles, desired, kJsonWire);
  }

  const JsonEncoder enc;
  RegistrationResponseDto registration;
  (void)decodeRecord(enc, text, registration);
  UpdateResponseDto update;
  (void)decodeRecord(enc, text, update);
  MetricsResponse metrics;
  (void)decodeRecord(enc, text, metrics);
  return 0;
}
