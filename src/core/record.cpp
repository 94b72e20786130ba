/*
 * Decodes a generic Value into strings, bools, doubles, times, bytes and dynamic maps, and holds
 * the non-template helpers that the record, integer and container templates call. Each overload
 * settles null first, then the kind, and touches its target only once the value is known to fit. A
 * misfit returns false, usually by way of Decoder::mismatch. One Decoder travels through a whole
 * decoding, so the keys pushed on the way down can be named in the error.
 */
#include "core/record.h"

#include <cmath>

#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace halvora {
namespace record_detail {

std::string kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "number " + std::to_string(v.asInt());
    case Value::Kind::Uint: return "number " + std::to_string(v.asUint());
    case Value::Kind::Double: {
      const double d = v.asDouble();
      std::string text = std::isfinite(d) ? jsonNumber(d, v.isFloat32()) : "NaN";
      // A whole number read as a floating-point number shows that it was one.
      if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
      return "number " + text;
    }
    case Value::Kind::String: return "string";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Time: return "time";
    case Value::Kind::List: return "array";
    case Value::Kind::Map: return "object";
    case Value::Kind::Record: return v.asRecord().type().name;
  }
  return "value";
}

// Keeps the first error only, and records nothing when mismatches are skipped; the false result
// alone then tells the caller to leave the item out.
bool Decoder::mismatch(const Value& v, std::string_view targetType) {
  if (error || options.skipMismatches) return false;
  std::string message = "cannot unmarshal " + kindName(v) + " into ";
  if (path_.empty() || records_.empty()) {
    message += targetType;
  } else {
    // The name is the innermost record's, while the keys run from the outermost: record B under
    // key b of A, failing at n, reads "B.b.n".
    message += records_.back();
    for (std::string_view key : path_) {
      message.push_back('.');
      message += key;
    }
    message += " of type ";
    message += targetType;
  }
  error = Error(std::move(message));
  return false;
}

const Value* findKey(const ValueMap& m, std::string_view key, KeyMatch mode) {
  if (auto it = m.find(key); it != m.end()) return &it->second;
  if (mode == KeyMatch::ExactThenFold) {
    // Reached only after the exact lookup failed, so an exact key wins over one differing in case.
    // Among several such keys the first in map order is taken.
    for (const auto& [k, v] : m) {
      if (equalFold(k, key)) return &v;
    }
  }
  return nullptr;
}

std::optional<int64_t> integerIn(const Value& v, int64_t min, int64_t max, bool integersOnly) {
  if (v.isInt()) {
    if (v.asInt() < min || v.asInt() > max) return std::nullopt;
    return v.asInt();
  }
  if (v.isUint()) {
    // No test against min is needed, as an integer type's minimum is never above 0. For int8, 200
    // exceeds 127 and gives nullopt.
    if (v.asUint() > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(v.asUint());
  }
  if (integersOnly) return std::nullopt;
  auto i = v.toInt64();
  if (!i || *i < min || *i > max) return std::nullopt;
  return i;
}

std::optional<uint64_t> unsignedIn(const Value& v, uint64_t max, bool integersOnly) {
  if (v.isUint()) {
    if (v.asUint() > max) return std::nullopt;
    return v.asUint();
  }
  if (v.isInt()) {
    // The sign is tested before the cast: -1 would turn into 18446744073709551615 and pass as a
    // uint64.
    if (v.asInt() < 0 || static_cast<uint64_t>(v.asInt()) > max) return std::nullopt;
    return static_cast<uint64_t>(v.asInt());
  }
  if (integersOnly) return std::nullopt;
  auto i = v.toInt64();
  if (!i || *i < 0 || static_cast<uint64_t>(*i) > max) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

}  // namespace record_detail

using record_detail::Decoder;

bool decodeInto(const Value& v, std::string& out, Decoder& d) {
  // An accepted null leaves out as it was. When skipping, the false makes a list drop the element
  // instead of adding an empty string.
  if (v.isNull()) return d.nullIsMismatch() ? d.mismatch(v, "string") : true;
  if (!v.isString()) return d.mismatch(v, "string");
  out = v.asString();
  return true;
}

bool decodeInto(const Value& v, bool& out, Decoder& d) {
  if (v.isNull()) return d.nullIsMismatch() ? d.mismatch(v, "bool") : true;
  if (!v.isBool()) return d.mismatch(v, "bool");
  out = v.asBool();
  return true;
}

bool decodeInto(const Value& v, double& out, Decoder& d) {
  if (v.isNull()) return d.nullIsMismatch() ? d.mismatch(v, "float64") : true;
  auto n = v.toDouble();
  if (!n) return d.mismatch(v, "float64");
  out = *n;
  return true;
}

bool decodeInto(const Value& v, TimePoint& out, Decoder& d) {
  if (v.isNull()) return d.nullIsMismatch() ? d.mismatch(v, "time") : true;
  if (v.isTime()) {
    out = v.asTime();
    return true;
  }
  if (v.isString()) {
    auto t = parseRfc3339(v.asString());
    if (!t) {
      // The parser's own error is kept, without the key path, under the same conditions as in
      // mismatch.
      if (!d.error && !d.options.skipMismatches) d.error = t.error();
      return false;
    }
    out = *t;
    return true;
  }
  return d.mismatch(v, "time");
}

bool decodeInto(const Value& v, Bytes& out, Decoder& d) {
  if (v.isNull()) {
    if (d.nullIsMismatch()) return d.mismatch(v, "bytes");
    // Unlike the scalar targets, bytes and maps are emptied by an accepted null.
    out.data.clear();
    return true;
  }
  if (v.isBytes()) {
    out = v.asBytes();
    return true;
  }
  if (v.isString()) {  // msgpack str into a byte field
    out.data.assign(v.asString().begin(), v.asString().end());
    return true;
  }
  return d.mismatch(v, "bytes");
}

bool decodeInto(const Value& v, ValueMap& out, Decoder& d) {
  if (v.isNull()) {
    if (d.nullIsMismatch()) return d.mismatch(v, "map");
    out.clear();
    return true;
  }
  if (!v.isMap()) return d.mismatch(v, "map");
  // Replaces the whole map, whereas the typed map template merges into the entries already there.
  out = v.asMap();
  return true;
}

}  // namespace halvora
