// JSON encoding of server requests and answers ("application/json"), by the
// writer and reader of core/json.h. Decoding gives every number as a double;
// records match keys exactly first, then ignoring case.
#pragma once

#include "services/encoder/encoder.h"

namespace halvora {

class JsonEncoder final : public EncoderInterface {
 public:
  static constexpr std::string_view kContentType = "application/json";

  std::string_view GetContentType() const override { return kContentType; }
  [[nodiscard]] Result<std::string> Marshal(const Value& v) const override;
  [[nodiscard]] Status Unmarshal(std::string_view data, Value& out) const override;
  const DecodeOptions& recordDecoding() const override { return kJsonWire; }
};

}  // namespace halvora
