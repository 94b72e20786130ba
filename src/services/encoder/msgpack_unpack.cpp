#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <tuple>

#include "services/encoder/msgpack_format.h"

namespace halvora::msgpack_format {
namespace {

class Unpacker {
 public:
  explicit Unpacker(std::string_view data) : d_(data) {}

  Result<Value> document() {
    if (d_.empty()) return fail("EOF");
    Value v;
    if (auto s = read(v, 0); !s) return fail(s.error());
    if (pos_ != d_.size()) {
      return fail(fmt::format("msgpack: {} unexpected bytes after the value", d_.size() - pos_));
    }
    return v;
  }

 private:
  static unexpected<Error> truncated() { return fail("unexpected EOF"); }

  bool has(size_t n) const { return d_.size() - pos_ >= n; }

  // Reads an n-byte big-endian unsigned number. REQUIRES: has(n).
  uint64_t be(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }

  Result<uint64_t> number(size_t n) {
    if (!has(n)) return truncated();
    return be(n);
  }

  Result<std::string_view> take(uint64_t n) {
    if (!has(n)) return truncated();
    auto s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  // How many elements to reserve for a count of n. Nested containers may
  // each announce up to what is left of the input, so all reservations
  // together stay within the values the input can hold.
  size_t reservable(uint64_t n) {
    const auto r = static_cast<size_t>(std::min<uint64_t>(n, reserveBudget_));
    reserveBudget_ -= r;
    return r;
  }

  // Counts one more value at this depth against the bounds.
  Status enter(int depth) {
    if (depth > kMaxDepth) return fail(fmt::format("msgpack: exceeded max depth of {}", kMaxDepth));
    if (++values_ > kMaxValues) return fail(fmt::format("msgpack: more than {} values", kMaxValues));
    if (!has(1)) return truncated();
    return {};
  }

  // Decodes one value into out; values are read in place rather than
  // returned, since a decoded update holds hundreds of thousands of them.
  Status read(Value& out, int depth) {
    if (auto s = enter(depth); !s) return s;
    const uint8_t c = static_cast<uint8_t>(d_[pos_++]);

    if (c <= 0x7f) return scalar(out, [&] { return Value(static_cast<long long>(c)); });
    if (c >= 0xe0) return scalar(out, [&] { return Value(static_cast<long long>(static_cast<int8_t>(c))); });
    if (c >= 0x80 && c <= 0x8f) return map(out, c & 0x0f, depth);
    if (c >= 0x90 && c <= 0x9f) return array(out, c & 0x0f, depth);
    if (c >= 0xa0 && c <= 0xbf) return str(out, c & 0x1f);

    switch (c) {
      case 0xc0: return set(out, Value());
      case 0xc2: return scalar(out, [&] { return Value(false); });
      case 0xc3: return scalar(out, [&] { return Value(true); });
      case 0xc4: case 0xc5: case 0xc6: {
        auto n = number(size_t{1} << (c - 0xc4));
        if (!n) return fail(n.error());
        auto s = take(*n);
        if (!s) return fail(s.error());
        return set(out, Value(Bytes{std::vector<uint8_t>(s->begin(), s->end())}));
      }
      case 0xc7: case 0xc8: case 0xc9: {
        auto n = number(size_t{1} << (c - 0xc7));
        if (!n) return fail(n.error());
        return ext(out, *n);
      }
      case 0xca: {
        auto n = number(4);
        if (!n) return fail(n.error());
        return scalar(out, [&] { return Value::float32(std::bit_cast<float>(static_cast<uint32_t>(*n))); });
      }
      case 0xcb: {
        auto n = number(8);
        if (!n) return fail(n.error());
        return scalar(out, [&] { return Value(std::bit_cast<double>(*n)); });
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        const int bytes = 1 << (c - 0xcc);
        auto n = number(bytes);
        if (!n) return fail(n.error());
        return scalar(out, [&] { return Value::sizedUint(*n, static_cast<IntWidth>(bytes * 8)); });
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const int bytes = 1 << (c - 0xd0);
        auto n = number(bytes);
        if (!n) return fail(n.error());
        // Sign-extend from the wire width.
        const int shift = 64 - bytes * 8;
        const auto i = static_cast<int64_t>(*n << shift) >> shift;
        return scalar(out, [&] { return Value::sizedInt(i, static_cast<IntWidth>(bytes * 8)); });
      }
      case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
        return ext(out, uint64_t{1} << (c - 0xd4));
      case 0xd9: case 0xda: case 0xdb: {
        auto n = number(size_t{1} << (c - 0xd9));
        if (!n) return fail(n.error());
        return str(out, *n);
      }
      case 0xdc: case 0xdd: {
        auto n = number(c == 0xdc ? 2 : 4);
        if (!n) return fail(n.error());
        return array(out, *n, depth);
      }
      case 0xde: case 0xdf: {
        auto n = number(c == 0xde ? 2 : 4);
        if (!n) return fail(n.error());
        return map(out, *n, depth);
      }
      default:
        return fail(fmt::format("msgpack: invalid code={:x} decoding value", c));
    }
  }

  static Status set(Value& out, Value v) {
    out = std::move(v);
    return {};
  }

  // `out` is a fresh null. A number, boolean or time is built in it directly
  // (the returned prvalue initialises `out`) rather than moved in with one
  // more dispatch on its kind. Only for kinds whose construction cannot
  // throw, so `out` is never left destroyed.
  template <class Make>
  static Status scalar(Value& out, Make make) {
    out.~Value();
    ::new (&out) Value(make());
    return {};
  }

  Status str(Value& out, uint64_t n) {
    auto s = take(n);
    if (!s) return fail(s.error());
    out.assignString(*s);
    return {};
  }

  Status array(Value& out, uint64_t n, int depth) {
    // Every element takes at least one byte: a count beyond the input is a lie.
    if (!has(n)) return truncated();
    ValueList l;
    l.reserve(reservable(n));
    for (uint64_t i = 0; i < n; ++i) {
      if (auto s = read(l.emplace_back(), depth + 1); !s) return s;
    }
    return set(out, Value(std::move(l)));
  }

  // A map key: a string read straight from the input, without a Value.
  Result<std::string_view> key(int depth) {
    if (auto s = enter(depth); !s) return fail(s.error());
    const uint8_t c = static_cast<uint8_t>(d_[pos_]);
    if (c >= 0xa0 && c <= 0xbf) {
      ++pos_;
      return take(c & 0x1f);
    }
    if (c >= 0xd9 && c <= 0xdb) {
      ++pos_;
      auto n = number(size_t{1} << (c - 0xd9));
      if (!n) return fail(n.error());
      return take(*n);
    }
    --values_;  // read() counts it again
    Value other;
    if (auto s = read(other, depth); !s) return fail(s.error());
    return fail(fmt::format("msgpack: map key must be a string, got {}", describe(other)));
  }

  Status map(Value& out, uint64_t n, int depth) {
    if (!has(n * 2)) return truncated();
    ValueMap::Entries entries;
    entries.reserve(reservable(n));
    for (uint64_t i = 0; i < n; ++i) {
      auto k = key(depth + 1);
      if (!k) return fail(k.error());
      auto& entry = entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(k->data(), k->size()),
                                         std::forward_as_tuple());
      if (auto s = read(entry.second, depth + 1); !s) return s;
    }
    // A repeated key: the last one wins, as in the wire order.
    return set(out, Value(ValueMap::fromPairs(std::move(entries), ValueMap::Repeated::KeepLast)));
  }

  Status ext(Value& out, uint64_t len) {
    if (!has(1)) return truncated();
    const auto type = static_cast<int8_t>(d_[pos_++]);
    auto body = take(len);
    if (!body) return fail(body.error());
    if (type != -1) return fail(fmt::format("msgpack: unknown ext id={}", type));
    Unpacker b(*body);
    int64_t secs = 0;
    uint64_t nanos = 0;
    switch (len) {
      case 4: secs = static_cast<int64_t>(b.be(4)); break;
      case 8: {
        const uint64_t v = b.be(8);
        nanos = v >> 34;
        secs = static_cast<int64_t>(v & 0x3ffffffffULL);
        break;
      }
      case 12:
        nanos = b.be(4);
        secs = static_cast<int64_t>(b.be(8));
        break;
      default:
        return fail(fmt::format("msgpack: invalid ext len={} decoding time", len));
    }
    if (nanos > 999'999'999) return fail(fmt::format("msgpack: invalid timestamp nanoseconds {}", nanos));
    return scalar(out, [&] { return Value(zone_.local(TimePoint::fromUnix(secs, static_cast<int32_t>(nanos)))); });
  }

  static std::string describe(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: return "nil";
      case Value::Kind::Bool: return "bool";
      case Value::Kind::Int: case Value::Kind::Uint: return "integer";
      case Value::Kind::Double: return "float";
      case Value::Kind::Bytes: return "bin";
      case Value::Kind::Time: return "timestamp";
      case Value::Kind::List: return "array";
      case Value::Kind::Map: return "map";
      default: return "value";
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
  size_t values_ = 0;
  size_t reserveBudget_ = std::min(d_.size(), kMaxValues);
  LocalZoneCache zone_;
};

}  // namespace

Result<Value> unpack(std::string_view data) { return Unpacker(data).document(); }

}  // namespace halvora::msgpack_format
