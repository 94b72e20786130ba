// MessagePack encoding of server requests and answers
// ("application/x-msgpack"); byte format in msgpack_format.h. Records match
// keys exactly.
#pragma once

#include "services/encoder/encoder.h"

namespace halvora {

class MessagePackEncoder final : public EncoderInterface {
 public:
  static constexpr std::string_view kContentType = "application/x-msgpack";

  std::string_view GetContentType() const override { return kContentType; }
  [[nodiscard]] Result<std::string> Marshal(const Value& v) const override;
  [[nodiscard]] Status Unmarshal(std::string_view data, Value& out) const override;
  const DecodeOptions& recordDecoding() const override { return kMsgpackWire; }
};

}  // namespace halvora
