#include "core/json.h"
#include "services/encoder/json_encoder.h"
#include "services/encoder/msgpack_encoder.h"
#include "services/encoder/msgpack_format.h"

namespace halvora {

Result<std::string> JsonEncoder::Marshal(const Value& v) const { return toJson(v); }

Status JsonEncoder::Unmarshal(std::string_view data, Value& out) const {
  // The server's JSON numbers are read as floating-point numbers, whatever
  // their form; readers of server values accept both kinds.
  auto v = parseJson(data, JsonNumbers::AllDoubles);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

Result<std::string> MessagePackEncoder::Marshal(const Value& v) const { return msgpack_format::pack(v); }

Status MessagePackEncoder::Unmarshal(std::string_view data, Value& out) const {
  auto v = msgpack_format::unpack(data);
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

std::unique_ptr<EncoderInterface> newEncoderForProtocol(std::string_view protocol) {
  if (protocol == "json") return std::make_unique<JsonEncoder>();
  return std::make_unique<MessagePackEncoder>();
}

}  // namespace halvora
