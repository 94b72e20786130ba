/*
 * Implements a map kept as one sequence of entries sorted by key, along with conversions,
 * comparisons and lookups of values and the local offsets of times. Keys stand in ascending byte
 * order without repeats: building from pairs establishes that and the insertions keep it, because
 * lookups are binary searches and equality compares entry by entry. Insertions and removals can
 * move entries, so iterators and references into a map should not be held across them.
 */
#include "core/value.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace halvora {

TimePoint TimePoint::fromUnix(int64_t seconds, int32_t nanos, int32_t offset) {
  return TimePoint{seconds, nanos, offset};
}

TimePoint TimePoint::nowUtc() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimePoint{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

TimePoint TimePoint::now() { return nowUtc().local(); }

TimePoint TimePoint::local() const {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // localtime_r fails when the year does not fit struct tm; the time then falls back to utc().
  if (localtime_r(&t, &tm) == nullptr) return utc();
  return TimePoint{seconds, nanos, static_cast<int32_t>(tm.tm_gmtoff)};
}

namespace {

bool keyLess(const ValueMap::value_type& e, std::string_view key) { return std::string_view(e.first) < key; }

// a < b; keys mostly differ in their first byte, which spares the call.
bool keyBefore(std::string_view a, std::string_view b) {
  // Bytes compare as unsigned, as the string comparison does; with a signed char, keys starting
  // above 0x7F would sort before ASCII and break the order the searches rely on.
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<uint8_t>(a[0]) < static_cast<uint8_t>(b[0]);
  return a < b;
}

}  // namespace

ValueMap::ValueMap(std::initializer_list<value_type> entries)
    : ValueMap(fromPairs(Entries(entries), Repeated::KeepFirst)) {}

ValueMap ValueMap::fromPairs(Entries pairs, Repeated repeated) {
  ValueMap m;
  // Encoders write keys in order: check that first and skip the sort.
  bool ordered = true;
  // Equal neighbours are not before one another, so repeated keys also fail this test and reach
  // the merging below.
  for (size_t i = 1; i < pairs.size() && ordered; ++i) ordered = keyBefore(pairs[i - 1].first, pairs[i].first);
  if (!ordered) {
    // The sort must be stable, since the choice among equal keys goes by input order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
    // Of each run of equal keys keep its first or its last entry.
    size_t out = 0;
    for (size_t i = 0; i < pairs.size();) {
      size_t j = i + 1;
      while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
      // Keys b, a, a sort to a, a, b: KeepFirst takes entry 0, otherwise entry 1 is taken, and b
      // then moves to position 1.
      const size_t keep = repeated == Repeated::KeepFirst ? i : j - 1;
      if (out != keep) pairs[out] = std::move(pairs[keep]);
      ++out;
      i = j;
    }
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(out), pairs.end());
  }
  m.e_ = std::move(pairs);
  return m;
}

ValueMap::iterator ValueMap::lower_bound(std::string_view key) {
  return std::lower_bound(e_.begin(), e_.end(), key, keyLess);
}

ValueMap::const_iterator ValueMap::lower_bound(std::string_view key) const {
  return std::lower_bound(e_.begin(), e_.end(), key, keyLess);
}

ValueMap::iterator ValueMap::find(std::string_view key) {
  auto it = lower_bound(key);
  return (it != e_.end() && it->first == key) ? it : e_.end();
}

ValueMap::const_iterator ValueMap::find(std::string_view key) const {
  auto it = lower_bound(key);
  return (it != e_.end() && it->first == key) ? it : e_.end();
}

Value& ValueMap::at(std::string_view key) {
  auto it = find(key);
  if (it == e_.end()) throw std::out_of_range("ValueMap::at");
  return it->second;
}

const Value& ValueMap::at(std::string_view key) const {
  auto it = find(key);
  if (it == e_.end()) throw std::out_of_range("ValueMap::at");
  return it->second;
}

// Looking up a missing key adds it with a default value, so reading this way can change the map.
Value& ValueMap::operator[](std::string_view key) { return try_emplace(key).first->second; }

std::pair<ValueMap::iterator, bool> ValueMap::emplace(std::string key, Value value) {
  // Keys in order go to the end without a search.
  if (e_.empty() || e_.back().first < key) {
    e_.emplace_back(std::move(key), std::move(value));
    return {e_.end() - 1, true};
  }
  auto it = lower_bound(key);
  // The value already there stays; the one passed in is dropped.
  if (it != e_.end() && it->first == key) return {it, false};
  return {e_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<ValueMap::iterator, bool> ValueMap::insert(value_type entry) {
  return emplace(std::move(entry.first), std::move(entry.second));
}

std::pair<ValueMap::iterator, bool> ValueMap::try_emplace(std::string_view key) {
  auto it = lower_bound(key);
  if (it != e_.end() && it->first == key) return {it, false};
  return {e_.emplace(it, std::string(key), Value()), true};
}

std::pair<ValueMap::iterator, bool> ValueMap::insert_or_assign(std::string key, Value value) {
  // A placeholder goes in first, since emplace would discard the real value if the key exists; the
  // next line then assigns it in both cases.
  auto [it, inserted] = emplace(std::move(key), Value());
  it->second = std::move(value);
  return {it, inserted};
}

size_t ValueMap::erase(std::string_view key) {
  auto it = find(key);
  if (it == e_.end()) return 0;
  e_.erase(it);
  return 1;
}

bool ValueMap::operator==(const ValueMap& o) const { return e_ == o.e_; }

// Remembers the offset of one hour, so that further times from the same hour need no zone lookup.
// Calls change known_, hour_ and offset_ without a lock.
TimePoint LocalZoneCache::local(TimePoint t) {
  // Hours of far-off instants would overflow; the zone data has nothing for
  // them anyway.
  constexpr int64_t kFar = int64_t{1} << 50;
  if (t.seconds > kFar || t.seconds < -kFar) return t.local();
  // Floor division: instants before 1970 belong to the hour that starts
  // before them.
  const int64_t hour = t.seconds / 3600 - (t.seconds % 3600 < 0 ? 1 : 0);
  if (!known_ || hour != hour_) {
    hour_ = hour;
    // If the first and last second differ in offset, the change falls inside this hour; known_ is
    // then false and each time in it is looked up on its own.
    const int32_t first = TimePoint::fromUnix(hour * 3600).local().offset;
    const int32_t last = TimePoint::fromUnix(hour * 3600 + 3599).local().offset;
    known_ = first == last;
    offset_ = first;
  }
  if (!known_) return t.local();
  t.offset = offset_;
  return t;
}

Value::Value(Record r) : v_(Box<Record>(std::move(r))) {}

Value Value::sizedInt(int64_t i, IntWidth w) {
  Value v;
  v.v_ = IntV{i, w};
  return v;
}

Value Value::sizedUint(uint64_t u, IntWidth w) {
  Value v;
  v.v_ = UintV{u, w};
  return v;
}

// The flag marks the double as widened from a float. Widening is exact, so 0.1f turns into about
// 0.10000000149.
Value Value::float32(float f) {
  Value v;
  v.v_ = DoubleV{static_cast<double>(f), true};
  return v;
}

Value Value::strings(const std::vector<std::string>& items) {
  ValueList l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return Value(std::move(l));
}

IntWidth Value::intWidth() const {
  if (isInt()) return std::get<IntV>(v_).w;
  if (isUint()) return std::get<UintV>(v_).w;
  return IntWidth::Auto;
}

// Converts only when nothing is lost, without rounding, wrapping or clamping; otherwise the result
// is empty.
std::optional<int64_t> Value::toInt64() const {
  switch (kind()) {
    case Kind::Int:
      return asInt();
    case Kind::Uint:
      if (asUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(asUint());
    case Kind::Double: {
      double d = asDouble();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // The bounds are -2^63 and 2^63. The upper one is excluded because the largest int64_t is
      // 2^63 - 1, and casting a double outside the range is undefined.
      if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::toDouble() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(asInt());
    case Kind::Uint:
      return static_cast<double>(asUint());
    case Kind::Double:
      return asDouble();
    default:
      return std::nullopt;
  }
}

// Null means either that this is not a map or that the key is missing. Otherwise the pointer
// refers to the entry inside the map.
const Value* Value::find(std::string_view key) const {
  if (!isMap()) return nullptr;
  const auto& m = asMap();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

const std::string* Value::findString(std::string_view key) const {
  const Value* v = find(key);
  return (v != nullptr && v->isString()) ? &v->asString() : nullptr;
}

bool Value::operator==(const Value& o) const {
  // Kinds must match, so a signed 1 and an unsigned 1 are unequal. Integer widths take no part in
  // the comparison.
  if (v_.index() != o.v_.index()) return false;
  switch (kind()) {
    case Kind::List:
      return asList() == o.asList();
    case Kind::Map:
      return asMap() == o.asMap();
    case Kind::Record:
      return asRecord() == o.asRecord();
    case Kind::Int:
      return asInt() == o.asInt();
    case Kind::Uint:
      return asUint() == o.asUint();
    case Kind::Null:
      return true;
    case Kind::Bool:
      return asBool() == o.asBool();
    case Kind::Double:
      return asDouble() == o.asDouble();
    case Kind::String:
      return asString() == o.asString();
    case Kind::Bytes:
      return asBytes() == o.asBytes();
    case Kind::Time:
      return asTime() == o.asTime();
  }
  return false;
}

RecordType RecordType::make(std::string name, std::vector<RecordField> fields) {
  for (auto& f : fields) {
    f.lowerName_ = f.name;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (auto& c : f.lowerName_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return RecordType{std::move(name), std::move(fields)};
}

const Value* Record::field(std::string_view name) const {
  // Values pair with fields by position, and a field without a value counts as missing. Names must
  // match in case, and the first match wins.
  for (size_t i = 0; i < type_->fields.size() && i < values_.size(); ++i) {
    if (type_->fields[i].name == name) return &values_[i];
  }
  return nullptr;
}

}  // namespace halvora
