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
// toValue(x) converts any supported C++ value; fromValue(v, x, options) fills
// x from a Value (keys absent from v leave fields as they were).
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
#include "core/shared.h"
#include "core/value.h"

namespace halvora {

// How record keys are matched when decoding: MessagePack matches exactly;
// JSON matches exactly first and then ignoring the case of letters.
enum class KeyMatch { Exact, ExactThenFold };

// How a Value is decoded into a record (and the C++ values inside it).
// Whatever the options, keys the record does not have are ignored and keys
// absent from the input leave their fields as they were.
struct DecodeOptions {
  KeyMatch keys = KeyMatch::Exact;
  // A value of the wrong kind fails the whole decoding (false), or is left
  // out (true): the field keeps its value, a list element or map entry is
  // dropped. Null then counts as the wrong kind for everything but an
  // optional, which it empties.
  bool skipMismatches = false;
  // Integer fields take integers only: a number with a fraction or an
  // exponent (1.0, 1e2) is the wrong kind, as for typed JSON documents.
  bool integersOnly = false;
};

// The server's MessagePack answers.
inline constexpr DecodeOptions kMsgpackWire{KeyMatch::Exact, false, false};
// The server's JSON answers.
inline constexpr DecodeOptions kJsonWire{KeyMatch::ExactThenFold, false, false};
// JSON documents other programs or earlier runs wrote: lister output, state
// files, metadata. Wrong kinds fail.
inline constexpr DecodeOptions kJsonDocument{KeyMatch::ExactThenFold, false, true};
// Loose server data read key by key (the server state of an update): wrong
// kinds are taken as absent.
inline constexpr DecodeOptions kLoose{KeyMatch::Exact, true, false};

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
template <class T>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<Shared<T>> : std::true_type {};

// How a value is named in decoding errors: "string", "number 5", "array", ...
std::string kindName(const Value& v);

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
template <class T>
Value toValue(const Shared<T>& s);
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

template <class T>
Value toValue(const Shared<T>& s) {
  return toValue(*s);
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
  } else if constexpr (record_detail::IsShared<M>::value) {
    return isEmptyValue(*m);
  } else {
    return false;
  }
}

// ---- Value -> C++ value ----------------------------------------------------
//
// fromValue(v, out, options) fills out from v. Errors name what did not fit
// and where, by the keys from the outermost record: "cannot unmarshal string
// into Node.children.width of type int64" (at the top: "cannot unmarshal
// array into Node").

namespace record_detail {

// The state of one decoding: its options, the key path and the first error.
class Decoder {
 public:
  explicit Decoder(const DecodeOptions& options) : options(options) {}
  const DecodeOptions& options;

  // Notes that v does not fit the target type; false, for `return`.
  bool mismatch(const Value& v, std::string_view targetType);
  // Whether a null input is the wrong kind for a non-optional target.
  bool nullIsMismatch() const { return options.skipMismatches; }

  void enterRecord(std::string_view name) { records_.push_back(name); }
  void leaveRecord() { records_.pop_back(); }
  void enterKey(std::string_view key) { path_.push_back(key); }
  void leaveKey() { path_.pop_back(); }

  std::optional<Error> error;

 private:
  std::vector<std::string_view> records_;
  std::vector<std::string_view> path_;
};

template <class T>
struct TypeName;

template <class T>
std::string typeName() {
  return TypeName<T>::get();
}

}  // namespace record_detail

// Each decodeInto returns false when the value did not fit (the decoder then
// holds the error, or, skipping mismatches, the caller leaves the item out).
inline bool decodeInto(const Value& v, Value& out, record_detail::Decoder&) {
  out = v;
  return true;
}
bool decodeInto(const Value& v, std::string& out, record_detail::Decoder& d);
bool decodeInto(const Value& v, bool& out, record_detail::Decoder& d);
bool decodeInto(const Value& v, double& out, record_detail::Decoder& d);
bool decodeInto(const Value& v, TimePoint& out, record_detail::Decoder& d);
bool decodeInto(const Value& v, Bytes& out, record_detail::Decoder& d);
bool decodeInto(const Value& v, ValueMap& out, record_detail::Decoder& d);

namespace record_detail {
// The integer of v for a target of [min, max]; nullopt when it has none.
std::optional<int64_t> integerIn(const Value& v, int64_t min, int64_t max, bool integersOnly);
std::optional<uint64_t> unsignedIn(const Value& v, uint64_t max, bool integersOnly);
}  // namespace record_detail

template <std::integral I>
  requires(!std::same_as<I, bool>)
bool decodeInto(const Value& v, I& out, record_detail::Decoder& d) {
  if (v.isNull()) return d.nullIsMismatch() ? d.mismatch(v, record_detail::typeName<I>()) : true;
  if constexpr (std::is_signed_v<I>) {
    auto i = record_detail::integerIn(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                      d.options.integersOnly);
    if (!i) return d.mismatch(v, record_detail::typeName<I>());
    out = static_cast<I>(*i);
  } else {
    auto u = record_detail::unsignedIn(v, std::numeric_limits<I>::max(), d.options.integersOnly);
    if (!u) return d.mismatch(v, record_detail::typeName<I>());
    out = static_cast<I>(*u);
  }
  return true;
}

template <class T>
bool decodeInto(const Value& v, std::vector<T>& out, record_detail::Decoder& d);
template <class T, class C>
  requires(!std::is_same_v<T, Value> || !std::is_same_v<C, std::less<>>)
bool decodeInto(const Value& v, std::map<std::string, T, C>& out, record_detail::Decoder& d);
template <class T>
bool decodeInto(const Value& v, std::optional<T>& out, record_detail::Decoder& d);
template <class T>
bool decodeInto(const Value& v, Shared<T>& out, record_detail::Decoder& d);
template <IsRecord T>
bool decodeInto(const Value& v, T& out, record_detail::Decoder& d);

template <class T>
bool decodeInto(const Value& v, std::vector<T>& out, record_detail::Decoder& d) {
  if (v.isNull()) {
    if (d.nullIsMismatch()) return d.mismatch(v, record_detail::typeName<std::vector<T>>());
    out.clear();
    return true;
  }
  if (!v.isList()) return d.mismatch(v, record_detail::typeName<std::vector<T>>());
  const ValueList& list = v.asList();
  std::vector<T> result;
  result.reserve(list.size());
  for (const auto& e : list) {
    T item{};
    if (!decodeInto(e, item, d)) {
      if (d.options.skipMismatches) continue;
      return false;
    }
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return true;
}

template <class T, class C>
  requires(!std::is_same_v<T, Value> || !std::is_same_v<C, std::less<>>)
bool decodeInto(const Value& v, std::map<std::string, T, C>& out, record_detail::Decoder& d) {
  if (v.isNull()) {
    if (d.nullIsMismatch()) return d.mismatch(v, record_detail::typeName<std::map<std::string, T, C>>());
    out.clear();
    return true;
  }
  if (!v.isMap()) return d.mismatch(v, record_detail::typeName<std::map<std::string, T, C>>());
  for (const auto& [k, e] : v.asMap()) {
    T item{};
    if (auto it = out.find(k); it != out.end()) item = it->second;
    if (!decodeInto(e, item, d)) {
      if (d.options.skipMismatches) continue;
      return false;
    }
    out[k] = std::move(item);
  }
  return true;
}

template <class T>
bool decodeInto(const Value& v, std::optional<T>& out, record_detail::Decoder& d) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  T item = out.value_or(T{});
  if (!decodeInto(v, item, d)) return false;
  out = std::move(item);
  return true;
}

template <class T>
bool decodeInto(const Value& v, Shared<T>& out, record_detail::Decoder& d) {
  T item = *out;
  if (!decodeInto(v, item, d)) return false;
  out = std::move(item);
  return true;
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

// The record as a map from its JSON keys to its field values (fields left
// out when empty in JSON are left out), for data that travels as a map.
template <IsRecord T>
ValueMap toValueMap(const T& r) {
  ValueMap out;
  auto add = [&](const auto& f) {
    if ((f.omit & RecordField::Json) && f.empty(r)) return;
    out.insert_or_assign(std::string(f.json), f.get(r));
  };
  std::apply([&](const auto&... f) { (add(f), ...); }, halvoraRecord(&r).fields);
  return out;
}

namespace record_detail {
// The entry of a map matching a record key under the given mode.
const Value* findKey(const ValueMap& m, std::string_view key, KeyMatch mode);
}  // namespace record_detail

template <IsRecord T>
bool decodeInto(const Value& v, T& out, record_detail::Decoder& d) {
  const auto& desc = halvoraRecord(&out);
  if (v.isNull()) return d.nullIsMismatch() ? d.mismatch(v, desc.name) : true;
  if (v.isRecord()) {
    if (&v.asRecord().type() != &desc.type()) return d.mismatch(v, desc.name);
    const Record& rec = v.asRecord();
    size_t i = 0;
    bool ok = true;
    std::apply([&](const auto&... f) { ((ok = ok && decodeInto(rec.value(i++), out.*(f.member), d)), ...); },
               desc.fields);
    return ok;
  }
  if (!v.isMap()) return d.mismatch(v, desc.name);
  const ValueMap& m = v.asMap();
  d.enterRecord(desc.name);
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ok) return;
              const std::string_view key = d.options.keys == KeyMatch::Exact ? f.msgpackKey : f.json;
              const Value* e = record_detail::findKey(m, key, d.options.keys);
              if (e == nullptr) return;
              d.enterKey(key);
              if (!decodeInto(*e, out.*(f.member), d) && !d.options.skipMismatches) ok = false;
              d.leaveKey();
            }(),
            ...);
      },
      desc.fields);
  d.leaveRecord();
  return ok;
}

// Fills out from v under the options; on failure out may be half filled.
template <class T>
[[nodiscard]] Status fromValue(const Value& v, T& out, const DecodeOptions& options = kMsgpackWire) {
  record_detail::Decoder d(options);
  if (decodeInto(v, out, d)) return {};
  if (d.error) return fail(*d.error);
  // Skipping mismatches, only the value as a whole can have failed.
  return {};
}

// ---- type names in decoding errors ---------------------------------------

namespace record_detail {

template <class T>
struct TypeName {
  static std::string get() {
    if constexpr (IsRecord<T>) {
      return std::string(halvoraRecord(static_cast<const T*>(nullptr)).name);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (std::is_integral_v<T>) {
      return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_floating_point_v<T>) {
      return "float" + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
      return "time";
    } else if constexpr (std::is_same_v<T, Bytes>) {
      return "bytes";
    } else if constexpr (std::is_same_v<T, ValueMap>) {
      return "map";
    } else {
      return "value";
    }
  }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "list of " + typeName<T>(); }
};
template <class T, class C>
struct TypeName<std::map<std::string, T, C>> {
  static std::string get() { return "map of " + typeName<T>(); }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string get() { return typeName<T>(); }
};
template <class T>
struct TypeName<Shared<T>> {
  static std::string get() { return typeName<T>(); }
};

}  // namespace record_detail

}  // namespace halvora

// Declares the field table of a record type. Use in the type's own namespace.
#define HALVORA_RECORD(Type, ...) HALVORA_RECORD_NAMED(Type, #Type, __VA_ARGS__)

// The same for a record whose own name (in %+v text and decoding errors)
// differs from its C++ name.
#define HALVORA_RECORD_NAMED(Type, Name, ...)                                      \
  inline const auto& halvoraRecord(const Type*) {                                  \
    using ::halvora::field;                                                        \
    static const auto desc = ::halvora::makeRecordDesc<Type>(Name, __VA_ARGS__);   \
    return desc;                                                                   \
  }
