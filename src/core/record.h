// Records: C++ structs described once by a field table, from which their
// Value form (and so their JSON, MessagePack, YAML and %+v text) is derived.
//
// Describe a struct in its own namespace, after its definition:
//
//   struct Task { std::string Id; std::string Module; std::optional<ValueMap> Data; };
//   HALVORA_RECORD(Task,
//       field("Id", &Task::Id, "id"),
//       field("Module", &Task::Module, "module"),
//       field("Data", &Task::Data, "data"));
//
// field(name, member, key) uses key in JSON and MessagePack; modifiers:
//   .msgpack("Key")   another MessagePack key (jsonOnly() uses the field name)
//   .yaml("key")      a YAML key (default: the lower-cased field name)
//   .omitEmpty()      left out when empty in every encoding (or omitEmptyJson() ...)
//   .fixed64()        a declared 64-bit integer (9 bytes in MessagePack)
//
// toValue(x) converts any supported C++ value; fromValue(v, x, mode) fills x
// from a Value (keys absent from v leave fields as they were).
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace halvora {

// How record keys are matched when decoding: MessagePack matches exactly;
// JSON matches exactly first and then ignoring the case of letters.
enum class KeyMatch { Exact, ExactThenFold };

template <class T>
concept IsRecord = requires(const T* p) { halvoraRecord(p); };

namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C>
struct IsStringMap<std::map<std::string, T, C>> : std::true_type {};

std::string kindName(const Value& v);
Error mismatch(const Value& v, std::string_view target);

}  // namespace record_detail

// ---- C++ value -> Value ----------------------------------------------------

inline Value toValue(const Value& v) { return v; }
inline Value toValue(bool b) { return Value(b); }
inline Value toValue(const std::string& s) { return Value(s); }
inline Value toValue(const char* s) { return Value(s); }
inline Value toValue(const TimePoint& t) { return Value(t); }
inline Value toValue(const Bytes& b) { return Value(b); }
inline Value toValue(double d) { return Value(d); }
inline Value toValue(float f) { return Value::float32(f); }
template <std::integral I>
  requires(!std::same_as<I, bool>)
Value toValue(I i) {
  if constexpr (std::is_signed_v<I>) {
    return Value(static_cast<long long>(i));
  } else {
    return Value(static_cast<unsigned long long>(i));
  }
}
template <class T>
Value toValue(const std::vector<T>& v);
template <class T, class C>
Value toValue(const std::map<std::string, T, C>& m);
template <class T>
Value toValue(const std::optional<T>& o);
template <IsRecord T>
Value toValue(const T& r);

template <class T>
Value toValue(const std::vector<T>& v) {
  ValueList l;
  l.reserve(v.size());
  for (const auto& e : v) l.push_back(toValue(e));
  return Value(std::move(l));
}
template <class T, class C>
Value toValue(const std::map<std::string, T, C>& m) {
  if constexpr (std::is_same_v<T, Value> && std::is_same_v<C, std::less<>>) {
    return Value(m);
  } else {
    ValueMap out;
    for (const auto& [k, e] : m) out.emplace(k, toValue(e));
    return Value(std::move(out));
  }
}
template <class T>
Value toValue(const std::optional<T>& o) {
  return o ? toValue(*o) : Value();
}

// Whether a field holds the empty value of its declared type: "", 0, false,
// an empty list or map, an absent optional (a present one, even holding
// false or "", is not empty), a null dynamic Value. Records and points in
// time are never empty.
template <class M>
bool isEmptyValue(const M& m) {
  if constexpr (std::is_same_v<M, Value>) {
    return m.isNull();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == 0;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return m.data.empty();
  } else if constexpr (record_detail::IsVector<M>::value || record_detail::IsStringMap<M>::value) {
    return m.empty();
  } else if constexpr (record_detail::IsOptional<M>::value) {
    return !m.has_value();
  } else {
    return false;
  }
}

// ---- Value -> C++ value ----------------------------------------------------

inline Status fromValue(const Value& v, Value& out, KeyMatch = KeyMatch::Exact) {
  out = v;
  return {};
}
Status fromValue(const Value& v, std::string& out, KeyMatch = KeyMatch::Exact);
Status fromValue(const Value& v, bool& out, KeyMatch = KeyMatch::Exact);
Status fromValue(const Value& v, double& out, KeyMatch = KeyMatch::Exact);
Status fromValue(const Value& v, TimePoint& out, KeyMatch = KeyMatch::Exact);
Status fromValue(const Value& v, Bytes& out, KeyMatch = KeyMatch::Exact);
Status fromValue(const Value& v, ValueMap& out, KeyMatch = KeyMatch::Exact);

template <std::integral I>
  requires(!std::same_as<I, bool>)
Status fromValue(const Value& v, I& out, KeyMatch = KeyMatch::Exact) {
  if (v.isNull()) return {};
  if (v.isUint()) {
    if (v.asUint() > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return fail(record_detail::mismatch(v, "integer"));
    }
    out = static_cast<I>(v.asUint());
    return {};
  }
  auto i = v.toInt64();
  if (!i || (std::is_unsigned_v<I> && *i < 0) ||
      (std::is_signed_v<I> && (*i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
                               *i > static_cast<int64_t>(std::numeric_limits<I>::max()))) ||
      (std::is_unsigned_v<I> && static_cast<uint64_t>(*i) > std::numeric_limits<I>::max())) {
    return fail(record_detail::mismatch(v, "integer"));
  }
  out = static_cast<I>(*i);
  return {};
}

template <class T>
Status fromValue(const Value& v, std::vector<T>& out, KeyMatch mode = KeyMatch::Exact);
template <class T, class C>
  requires(!std::is_same_v<T, Value> || !std::is_same_v<C, std::less<>>)
Status fromValue(const Value& v, std::map<std::string, T, C>& out, KeyMatch mode = KeyMatch::Exact);
template <class T>
Status fromValue(const Value& v, std::optional<T>& out, KeyMatch mode = KeyMatch::Exact);
template <IsRecord T>
Status fromValue(const Value& v, T& out, KeyMatch mode = KeyMatch::Exact);

template <class T>
Status fromValue(const Value& v, std::vector<T>& out, KeyMatch mode) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isList()) return fail(record_detail::mismatch(v, "list"));
  std::vector<T> result;
  result.reserve(v.asList().size());
  for (const auto& e : v.asList()) {
    T item{};
    if (auto s = fromValue(e, item, mode); !s) return s;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

template <class T, class C>
  requires(!std::is_same_v<T, Value> || !std::is_same_v<C, std::less<>>)
Status fromValue(const Value& v, std::map<std::string, T, C>& out, KeyMatch mode) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isMap()) return fail(record_detail::mismatch(v, "map"));
  for (const auto& [k, e] : v.asMap()) {
    T item{};
    if (auto it = out.find(k); it != out.end()) item = it->second;
    if (auto s = fromValue(e, item, mode); !s) return s;
    out[k] = std::move(item);
  }
  return {};
}

template <class T>
Status fromValue(const Value& v, std::optional<T>& out, KeyMatch mode) {
  if (v.isNull()) {
    out.reset();
    return {};
  }
  T item = out.value_or(T{});
  if (auto s = fromValue(v, item, mode); !s) return s;
  out = std::move(item);
  return {};
}

// ---- field tables ----------------------------------------------------------

template <class T, class M>
struct FieldDesc {
  std::string_view name;
  M T::*member;
  std::string_view json;
  std::string_view msgpackKey;
  std::string_view yamlKey;
  uint8_t omit = RecordField::None;
  bool is64 = false;

  constexpr FieldDesc msgpack(std::string_view k) const {
    auto c = *this;
    c.msgpackKey = k;
    return c;
  }
  // The field has a JSON key only: MessagePack writes it under its name.
  constexpr FieldDesc jsonOnly() const { return msgpack(name); }
  constexpr FieldDesc yaml(std::string_view k) const {
    auto c = *this;
    c.yamlKey = k;
    return c;
  }
  constexpr FieldDesc omitEmpty(uint8_t which = RecordField::All) const {
    auto c = *this;
    c.omit = which;
    return c;
  }
  constexpr FieldDesc omitEmptyJson() const { return omitEmpty(RecordField::Json); }
  constexpr FieldDesc fixed64() const {
    auto c = *this;
    c.is64 = true;
    return c;
  }

  RecordField describe() const {
    return RecordField{std::string(name), std::string(json), std::string(msgpackKey),
                       std::string(yamlKey), omit, {}};
  }
  Value get(const T& r) const {
    const M& m = r.*member;
    if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
      if (is64) {
        if constexpr (std::is_signed_v<M>) return Value::int64(static_cast<int64_t>(m));
        else return Value::uint64(static_cast<uint64_t>(m));
      }
    }
    return toValue(m);
  }
  bool empty(const T& r) const { return isEmptyValue(r.*member); }
};

template <class T, class M>
constexpr FieldDesc<T, M> field(std::string_view name, M T::*member, std::string_view key) {
  return FieldDesc<T, M>{name, member, key, key, {}, RecordField::None, false};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  const RecordType& type() const {
    static const RecordType t = [this] {
      std::vector<RecordField> fs;
      std::apply([&](const auto&... f) { (fs.push_back(f.describe()), ...); }, fields);
      return RecordType::make(std::string(name), std::move(fs));
    }();
    return t;
  }
};

template <class T, class... F>
RecordDesc<T, F...> makeRecordDesc(std::string_view name, F... fields) {
  return RecordDesc<T, F...>{name, std::tuple<F...>(fields...)};
}

template <IsRecord T>
Value toValue(const T& r) {
  const auto& d = halvoraRecord(&r);
  Record rec(&d.type());
  std::apply([&](const auto&... f) { (rec.push(f.get(r), f.empty(r)), ...); }, d.fields);
  return Value(std::move(rec));
}

namespace record_detail {
// The entry of a map matching a record key under the given mode.
const Value* findKey(const ValueMap& m, std::string_view key, KeyMatch mode);
}  // namespace record_detail

template <IsRecord T>
Status fromValue(const Value& v, T& out, KeyMatch mode) {
  if (v.isNull()) return {};
  const auto& d = halvoraRecord(&out);
  if (v.isRecord()) {
    if (&v.asRecord().type() != &d.type()) return fail(record_detail::mismatch(v, d.name));
    const Record& rec = v.asRecord();
    size_t i = 0;
    Status st;
    std::apply(
        [&](const auto&... f) {
          ((st ? (st = fromValue(rec.value(i++), out.*(f.member), mode), 0) : 0), ...);
        },
        d.fields);
    return st;
  }
  if (!v.isMap()) return fail(record_detail::mismatch(v, d.name));
  const ValueMap& m = v.asMap();
  Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st) return;
              const Value* e = record_detail::findKey(m, mode == KeyMatch::Exact ? f.msgpackKey : f.json, mode);
              if (e != nullptr) {
                st = fromValue(*e, out.*(f.member), mode);
                if (!st) {
                  st = fail(Error::wrap(std::string(d.name) + "." + std::string(f.name), st.error()));
                }
              }
            }(),
            ...);
      },
      d.fields);
  return st;
}

}  // namespace halvora

// Declares the field table of a record type. Use in the type's own namespace.
#define HALVORA_RECORD(Type, ...)                                        \
  inline const auto& halvoraRecord(const Type*) {                        \
    using ::halvora::field;                                              \
    static const auto desc = ::halvora::makeRecordDesc<Type>(#Type, __VA_ARGS__); \
    return desc;                                                         \
  }
