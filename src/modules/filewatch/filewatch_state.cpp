/*
 * Converts State to and from JSON through its HALVORA_RECORD fields; text that fails to parse or
 * convert gives nullopt, never a partly filled State.
 */
#include "modules/filewatch/filewatch_state.h"

#include "core/json.h"

namespace halvora::filewatch {

State freshState() { return State{kStateVersion, {}}; }

Result<std::string> encodeState(const State& state) { return toJson(toValue(state), 2); }

std::optional<State> decodeState(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return std::nullopt;
  State state;
  if (!fromValue(*parsed, state, kJsonDocument)) return std::nullopt;
  return state;
}

}  // namespace halvora::filewatch
