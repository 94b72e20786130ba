#include "core/json.h"
#include "services/encoder/json_encoder.h"
#include "services/encoder/msgpack_encoder.h"
#include "services/encoder/msgpack_format.h"

namespace halvora {

Result<std::string> JsonEncoder::Marshal(const Value& v) const { return toJson(v); }

Status JsonEncoder::Unmarshal(std::string_view data, Value& out) const {
  auto v = parseJson(data);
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
