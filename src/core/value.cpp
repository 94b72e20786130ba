#include "core/value.h"

#include <time.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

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
  if (localtime_r(&t, &tm) == nullptr) return utc();
  return TimePoint{seconds, nanos, static_cast<int32_t>(tm.tm_gmtoff)};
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
      if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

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
    for (auto& c : f.lowerName_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return RecordType{std::move(name), std::move(fields)};
}

const Value* Record::field(std::string_view name) const {
  for (size_t i = 0; i < type_->fields.size() && i < values_.size(); ++i) {
    if (type_->fields[i].name == name) return &values_[i];
  }
  return nullptr;
}

}  // namespace halvora
