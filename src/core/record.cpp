#include "core/record.h"

#include <cctype>

#include "core/strings.h"
#include "core/timefmt.h"

namespace halvora {
namespace record_detail {

std::string kindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "integer";
    case Value::Kind::Uint: return "unsigned integer";
    case Value::Kind::Double: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Bytes: return "bytes";
    case Value::Kind::Time: return "time";
    case Value::Kind::List: return "list";
    case Value::Kind::Map: return "map";
    case Value::Kind::Record: return v.asRecord().type().name;
  }
  return "value";
}

Error mismatch(const Value& v, std::string_view target) {
  return Error("cannot unmarshal " + kindName(v) + " into " + std::string(target));
}

const Value* findKey(const ValueMap& m, std::string_view key, KeyMatch mode) {
  if (auto it = m.find(key); it != m.end()) return &it->second;
  if (mode == KeyMatch::ExactThenFold) {
    for (const auto& [k, v] : m) {
      if (equalFold(k, key)) return &v;
    }
  }
  return nullptr;
}

}  // namespace record_detail

Status fromValue(const Value& v, std::string& out, KeyMatch) {
  if (v.isNull()) return {};
  if (!v.isString()) return fail(record_detail::mismatch(v, "string"));
  out = v.asString();
  return {};
}

Status fromValue(const Value& v, bool& out, KeyMatch) {
  if (v.isNull()) return {};
  if (!v.isBool()) return fail(record_detail::mismatch(v, "bool"));
  out = v.asBool();
  return {};
}

Status fromValue(const Value& v, double& out, KeyMatch) {
  if (v.isNull()) return {};
  auto d = v.toDouble();
  if (!d) return fail(record_detail::mismatch(v, "number"));
  out = *d;
  return {};
}

Status fromValue(const Value& v, TimePoint& out, KeyMatch) {
  if (v.isNull()) return {};
  if (v.isTime()) {
    out = v.asTime();
    return {};
  }
  if (v.isString()) {
    auto t = parseRfc3339(v.asString());
    if (!t) return fail(t.error());
    out = *t;
    return {};
  }
  return fail(record_detail::mismatch(v, "time"));
}

Status fromValue(const Value& v, Bytes& out, KeyMatch) {
  if (v.isNull()) {
    out.data.clear();
    return {};
  }
  if (v.isBytes()) {
    out = v.asBytes();
    return {};
  }
  if (v.isString()) {  // msgpack str into a byte field
    out.data.assign(v.asString().begin(), v.asString().end());
    return {};
  }
  return fail(record_detail::mismatch(v, "bytes"));
}

Status fromValue(const Value& v, ValueMap& out, KeyMatch) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isMap()) return fail(record_detail::mismatch(v, "map"));
  out = v.asMap();
  return {};
}

}  // namespace halvora
