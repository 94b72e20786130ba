// EncoderInterface: the encoding of requests to the management server and of
// its answers, JSON or MessagePack, chosen once per process by
// server.protocol.
//
// Records travel as Values (core/record.h): encodeRecord() turns a record
// into its Value form and marshals it; decodeRecord() unmarshals into a Value
// and fills the record, matching keys the way the encoding does (MessagePack
// exactly, JSON exactly and then ignoring case). Keys absent from the input
// leave the record's fields as they were.
//
// Implementations hold no state and are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/value.h"

namespace halvora {

class EncoderInterface {
 public:
  virtual ~EncoderInterface() = default;

  // The media type, used for the Content-Type and Accept headers.
  virtual std::string_view GetContentType() const = 0;
  // Fails only for values the encoding cannot represent.
  [[nodiscard]] virtual Result<std::string> Marshal(const Value& v) const = 0;
  // Decodes one value; fails on malformed input. `out` is unchanged on error.
  [[nodiscard]] virtual Status Unmarshal(std::string_view data, Value& out) const = 0;
  // How this encoding's answers are decoded into records.
  virtual const DecodeOptions& recordDecoding() const = 0;
};

template <IsRecord T>
[[nodiscard]] Result<std::string> encodeRecord(const EncoderInterface& enc, const T& record) {
  return enc.Marshal(toValue(record));
}

template <IsRecord T>
[[nodiscard]] Status decodeRecord(const EncoderInterface& enc, std::string_view data, T& out) {
  Value v;
  if (auto s = enc.Unmarshal(data, v); !s) return s;
  return fromValue(v, out, enc.recordDecoding());
}

// The encoder for a server.protocol value: exactly "json" selects JSON,
// every other value (the empty one included) MessagePack.
std::unique_ptr<EncoderInterface> newEncoderForProtocol(std::string_view protocol);

}  // namespace halvora
