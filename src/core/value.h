// Value: the dynamic, JSON-like value that module data, command arguments and
// results, server state and desired configurations are made of.
//
// A Value is null, a boolean, a signed or unsigned integer, a double, a string,
// a byte string, a point in time, a list, a string-keyed map, or a record. An
// integer remembers the width it was declared or decoded with, so encoders can
// write declared 64-bit integers in their fixed 9-byte MessagePack form and
// keep the width of decoded integers. A record keeps its type (field names and
// per-encoding keys, see record.h) and one value per field.
//
// Values have value semantics (deep copies). Not synchronised: share a Value
// between threads only for reading.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halvora {

class Value;
struct RecordType;
class Record;

class ValueMap;
using ValueList = std::vector<Value>;

// A point in time with nanoseconds and the zone offset it is written in.
// Comparison looks at the instant only, not at the offset.
struct TimePoint {
  // Seconds of 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // since the Unix epoch
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // seconds east of UTC; 0 is written "Z"

  static TimePoint now();     // in the local zone
  static TimePoint nowUtc();  // offset 0
  static TimePoint fromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset = 0);
  // The same instant in the local zone (offset taken from the zone data).
  TimePoint local() const;
  TimePoint utc() const { return TimePoint{seconds, nanos, 0}; }

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  int64_t unixNanos() const { return seconds * 1'000'000'000 + nanos; }

  bool operator==(const TimePoint& o) const { return seconds == o.seconds && nanos == o.nanos; }
  std::strong_ordering operator<=>(const TimePoint& o) const {
    if (auto c = seconds <=> o.seconds; c != 0) return c;
    return nanos <=> o.nanos;
  }
};

// Puts many instants into the local zone, asking the zone data once per
// hour instead of once per instant. An hour whose first and last second have
// the same offset is taken to have no transition in it (zone data has no
// hour with two). Not synchronised: one per decoding.
class LocalZoneCache {
 public:
  TimePoint local(TimePoint t);

 private:
  int64_t hour_ = 0;
  int32_t offset_ = 0;
  bool known_ = false;  // hour_ has one offset, offset_
};

// A byte string (MessagePack bin, base64 in JSON).
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// Width of an integer: Auto is the ordinary integer (smallest encoding);
// the others are fixed-width forms, as declared (64-bit fields) or decoded.
enum class IntWidth : uint8_t { Auto = 0, W8 = 8, W16 = 16, W32 = 32, W64 = 64 };

// Owning pointer with deep-copy semantics; lets Value hold lists, maps and
// records of Values. The deleter is bound where a Box is made, so Value may
// be destroyed where Record is still an incomplete type.
template <class T>
class Box {
 public:
  Box() : p_(new T(), &destroy) {}
  explicit Box(T v) : p_(new T(std::move(v)), &destroy) {}
  Box(const Box& o) : p_(new T(*o.p_), &destroy) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_.reset(new T(*o.p_));
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

 private:
  static void destroy(T* p) { delete p; }
  std::unique_ptr<T, void (*)(T*)> p_;
};

// A string-keyed map of Values, kept as one sorted array: decoded documents
// hold hundreds of thousands of small maps, and one allocation per map
// instead of one per entry is what makes decoding fast. Iteration is in
// byte order of the keys, as with std::map.
//
// Unlike std::map, inserting a new key moves the entries after it: a
// reference or iterator to an entry does not survive inserting into (or
// erasing from) the same map. Maps nested in a Value live on the heap of
// their own, so references to them do survive. Inserting keys one by one
// costs O(n) each unless they arrive in order; a decoder of outside input
// builds from pairs (fromPairs), which sorts once.
class ValueMap {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  // The key must not be changed through an iterator.
  using value_type = std::pair<std::string, Value>;
  using Entries = std::vector<value_type>;
  using iterator = Entries::iterator;
  using const_iterator = Entries::const_iterator;

  // Which of repeated keys a construction from pairs keeps.
  enum class Repeated { KeepFirst, KeepLast };

  ValueMap() = default;
  // As std::map: the first of repeated keys is kept.
  ValueMap(std::initializer_list<value_type> entries);
  // From pairs in any order, sorting once (O(n log n)).
  static ValueMap fromPairs(Entries pairs, Repeated repeated);

  // Bodies below Value: the entry type must be complete where they are
  // compiled, and some compilers instantiate them at the class's end.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;
  void clear();

  iterator lower_bound(std::string_view key);
  const_iterator lower_bound(std::string_view key) const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // REQUIRES: key present; throws std::out_of_range otherwise, as std::map.
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  Value& operator[](std::string_view key);

  // Inserts when the key is absent; the bool says whether it was.
  std::pair<iterator, bool> emplace(std::string key, Value value);
  std::pair<iterator, bool> insert(value_type entry);
  std::pair<iterator, bool> try_emplace(std::string_view key);
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);

  size_t erase(std::string_view key);
  iterator erase(const_iterator pos);
  iterator erase(const_iterator first, const_iterator last);

  bool operator==(const ValueMap& o) const;

 private:
  Entries e_;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Bytes, Time, List, Map, Record };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(IntV{i, IntWidth::Auto}) {}
  Value(long i) : v_(IntV{i, IntWidth::Auto}) {}
  Value(long long i) : v_(IntV{static_cast<int64_t>(i), IntWidth::Auto}) {}
  Value(unsigned u) : v_(UintV{u, IntWidth::Auto}) {}
  Value(unsigned long u) : v_(UintV{u, IntWidth::Auto}) {}
  Value(unsigned long long u) : v_(UintV{static_cast<uint64_t>(u), IntWidth::Auto}) {}
  Value(double d) : v_(DoubleV{d, false}) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(TimePoint t) : v_(t) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ValueList l) : v_(Box<ValueList>(std::move(l))) {}
  Value(ValueMap m) : v_(Box<ValueMap>(std::move(m))) {}
  Value(Record r);

  // A declared 64-bit integer (always int 64 in MessagePack).
  static Value int64(int64_t i) { return sizedInt(i, IntWidth::W64); }
  static Value uint64(uint64_t u) { return sizedUint(u, IntWidth::W64); }
  static Value sizedInt(int64_t i, IntWidth w);
  static Value sizedUint(uint64_t u, IntWidth w);
  static Value float32(float f);
  // Replaces the value with a string built in place (decoders: one copy of
  // the bytes instead of three).
  void assignString(std::string_view s) { v_.emplace<std::string>(s); }
  // A list of strings, the most common list in module data.
  static Value strings(const std::vector<std::string>& items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isInt() const { return kind() == Kind::Int; }
  bool isUint() const { return kind() == Kind::Uint; }
  bool isDouble() const { return kind() == Kind::Double; }
  bool isNumber() const { return isInt() || isUint() || isDouble(); }
  bool isString() const { return kind() == Kind::String; }
  bool isBytes() const { return kind() == Kind::Bytes; }
  bool isTime() const { return kind() == Kind::Time; }
  bool isList() const { return kind() == Kind::List; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isRecord() const { return kind() == Kind::Record; }

  // Accessors. REQUIRES: the matching kind.
  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<IntV>(v_).v; }
  uint64_t asUint() const { return std::get<UintV>(v_).v; }
  double asDouble() const { return std::get<DoubleV>(v_).v; }
  bool isFloat32() const { return isDouble() && std::get<DoubleV>(v_).f32; }
  IntWidth intWidth() const;  // Int or Uint
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Bytes& asBytes() const { return std::get<Bytes>(v_); }
  const TimePoint& asTime() const { return std::get<TimePoint>(v_); }
  const ValueList& asList() const { return *std::get<Box<ValueList>>(v_); }
  ValueList& asList() { return *std::get<Box<ValueList>>(v_); }
  const ValueMap& asMap() const { return *std::get<Box<ValueMap>>(v_); }
  ValueMap& asMap() { return *std::get<Box<ValueMap>>(v_); }
  const Record& asRecord() const { return *std::get<Box<Record>>(v_); }
  Record& asRecord() { return *std::get<Box<Record>>(v_); }

  // Lenient readers for server-sent values, which carry numbers as integers
  // of any width (MessagePack) or as doubles (JSON).
  // An integral number that fits in int64; nullopt otherwise.
  std::optional<int64_t> toInt64() const;
  // Any number as a double; nullopt for other kinds.
  std::optional<double> toDouble() const;

  // Map entry lookup; nullptr when this is not a map or the key is absent.
  const Value* find(std::string_view key) const;
  // The string at key, or nullptr when absent or not a string.
  const std::string* findString(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  struct IntV {
    int64_t v;
    IntWidth w;
    bool operator==(const IntV&) const = default;
  };
  struct UintV {
    uint64_t v;
    IntWidth w;
    bool operator==(const UintV&) const = default;
  };
  struct DoubleV {
    double v;
    bool f32;
    bool operator==(const DoubleV& o) const { return v == o.v; }
  };
  std::variant<std::monostate, bool, IntV, UintV, DoubleV, std::string, Bytes, TimePoint,
               Box<ValueList>, Box<ValueMap>, Box<Record>>
      v_;
};

inline ValueMap::iterator ValueMap::begin() { return e_.begin(); }
inline ValueMap::iterator ValueMap::end() { return e_.end(); }
inline ValueMap::const_iterator ValueMap::begin() const { return e_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return e_.end(); }
inline size_t ValueMap::size() const { return e_.size(); }
inline bool ValueMap::empty() const { return e_.empty(); }
inline void ValueMap::clear() { e_.clear(); }
inline ValueMap::iterator ValueMap::erase(const_iterator pos) { return e_.erase(pos); }
inline ValueMap::iterator ValueMap::erase(const_iterator first, const_iterator last) {
  return e_.erase(first, last);
}
inline bool ValueMap::contains(std::string_view key) const { return find(key) != end(); }

// One field of a record type: its name as the record spells it (used by %+v
// text and, lower-cased, as the YAML key when no YAML key is given) and its
// key in each encoding.
struct RecordField {
  enum Omit : uint8_t { None = 0, Json = 1, Msgpack = 2, Yaml = 4, All = 7 };
  std::string name;
  std::string jsonKey;
  std::string msgpackKey;
  std::string yamlKey;  // empty: the lower-cased name
  uint8_t omitEmpty = None;

  const std::string& yamlName() const { return yamlKey.empty() ? lowerName_ : yamlKey; }
  std::string lowerName_;  // filled by RecordType::make
};

struct RecordType {
  std::string name;
  std::vector<RecordField> fields;
  static RecordType make(std::string name, std::vector<RecordField> fields);
};

// A record value: its type and one value per field, plus whether each field
// holds the empty value of its declared type (for omit-when-empty).
class Record {
 public:
  explicit Record(const RecordType* type) : type_(type) {}
  const RecordType& type() const { return *type_; }
  size_t size() const { return values_.size(); }
  const Value& value(size_t i) const { return values_[i]; }
  Value& value(size_t i) { return values_[i]; }
  bool isEmpty(size_t i) const { return empty_[i]; }
  void push(Value v, bool empty) {
    values_.push_back(std::move(v));
    empty_.push_back(empty);
  }
  // The value of the field with this name, or nullptr.
  const Value* field(std::string_view name) const;
  bool operator==(const Record& o) const {
    return type_ == o.type_ && values_ == o.values_;
  }

 private:
  const RecordType* type_;
  std::vector<Value> values_;
  std::vector<bool> empty_;
};

}  // namespace halvora
