/*
 * Serialises a Value tree into MessagePack bytes. pack() makes a temporary Packer, whose value()
 * picks the wire form by kind and calls itself for the elements of lists, maps and records. The
 * leaf writers reserve space through room(), fill it and advance the shared cursor. The output
 * string changes only when the Packer is destroyed and finish() appends the collected chunks, so
 * it must outlive the Packer, and its earlier content is kept.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "services/encoder/msgpack_format.h"

namespace halvora::msgpack_format {
namespace {

// Writes through a cursor into chunks of growing size and joins them once at
// the end: appending byte by byte to a std::string checks the capacity on
// every byte, and growing one string copies everything written so far each
// time it doubles.
class Packer {
 public:
  explicit Packer(std::string& out) : out_(out) { startChunk(256); }
  ~Packer() { finish(); }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  void value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: byte(0xc0); break;
      case Value::Kind::Bool: byte(v.asBool() ? 0xc3 : 0xc2); break;
      case Value::Kind::Int: signedInt(v.asInt(), v.intWidth()); break;
      case Value::Kind::Uint: unsignedInt(v.asUint(), v.intWidth()); break;
      case Value::Kind::Double:
        if (v.isFloat32()) {
          byte(0xca);
          be(std::bit_cast<uint32_t>(static_cast<float>(v.asDouble())), 4);
        } else {
          byte(0xcb);
          be(std::bit_cast<uint64_t>(v.asDouble()), 8);
        }
        break;
      case Value::Kind::String: string(v.asString()); break;
      case Value::Kind::Bytes: bytes(v.asBytes()); break;
      case Value::Kind::Time: time(v.asTime()); break;
      case Value::Kind::List:
        arrayHeader(v.asList().size());
        for (const auto& e : v.asList()) value(e);
        break;
      case Value::Kind::Map:
        mapHeader(v.asMap().size());
        for (const auto& [k, e] : v.asMap()) {
          string(k);
          value(e);
        }
        break;
      case Value::Kind::Record: record(v.asRecord()); break;
    }
  }

 private:
  // Room for n more bytes at the cursor.
  char* room(size_t n) {
    // The n bytes are contiguous, so a chunk's unused tail is abandoned when they don't fit. The
    // cursor doesn't move here: callers advance it after writing.
    if (static_cast<size_t>(end_ - cur_) < n) [[unlikely]] nextChunk(n);
    return cur_;
  }
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;  // bytes written
    size_t capacity = 0;
  };
  void startChunk(size_t capacity) {
    chunks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
    cur_ = chunks_.back().data.get();
    end_ = cur_ + capacity;
  }
  [[gnu::noinline]] void nextChunk(size_t n) {
    closeChunk();
    // Doubles 256 to 512 to 1024, unless a single write needs more: 5000 bytes after the first
    // chunk get a chunk of exactly 5000.
    startChunk(std::max(chunks_.back().capacity * 2, n));
  }
  // Until this runs, only cur_ knows how full the last chunk is, so it must precede startChunk(),
  // which moves cur_.
  void closeChunk() { chunks_.back().size = static_cast<size_t>(cur_ - chunks_.back().data.get()); }
  void finish() {
    closeChunk();
    const size_t start = out_.size();
    size_t total = start;
    for (const auto& c : chunks_) total += c.size;
    // The buffer still begins with the old content of out_, hence the skip by start. With 10 bytes
    // there and chunks holding 250 and 40, total is 300.
    out_.resize_and_overwrite(total, [&](char* p, size_t) {
      p += start;
      for (const auto& c : chunks_) {
        std::memcpy(p, c.data.get(), c.size);
        p += c.size;
      }
      return total;
    });
  }

  void byte(uint8_t b) { *room(1) = static_cast<char>(b), ++cur_; }
  static void putBe(char* p, uint64_t v, int n) {
    // Most significant byte first; bits above n bytes are dropped, which narrows a negative number
    // to its two's complement form.
    for (int i = n - 1; i >= 0; --i) *p++ = static_cast<char>(v >> (8 * i));
  }
  void be(uint64_t v, int n) {
    putBe(room(n), v, n);
    cur_ += n;
  }
  void codeAnd(uint8_t code, uint64_t v, int n) {
    char* p = room(1 + n);
    *p = static_cast<char>(code);
    putBe(p + 1, v, n);
    cur_ += 1 + n;
  }
  void raw(const void* data, size_t n) {
    if (n == 0) return;  // an empty vector's data() may be null, which memcpy must not get
    std::memcpy(room(n), data, n);
    cur_ += n;
  }

  // A decoded width is kept only while the value fits; otherwise the smallest form is used. With
  // W8, 5 gives cc 05, but 300 gives cd 01 2c.
  void unsignedInt(uint64_t u, IntWidth w) {
    switch (w) {
      case IntWidth::W64: return codeAnd(0xcf, u, 8);
      case IntWidth::W32:
        if (u <= 0xffffffffu) return codeAnd(0xce, u, 4);
        break;
      case IntWidth::W16:
        if (u <= 0xffffu) return codeAnd(0xcd, u, 2);
        break;
      case IntWidth::W8:
        if (u <= 0xffu) return codeAnd(0xcc, u, 1);
        break;
      case IntWidth::Auto: break;
    }
    smallestUnsigned(u);
  }

  void smallestUnsigned(uint64_t u) {
    if (u <= 0x7f) return byte(static_cast<uint8_t>(u));
    if (u <= 0xff) return codeAnd(0xcc, u, 1);
    if (u <= 0xffff) return codeAnd(0xcd, u, 2);
    if (u <= 0xffffffffu) return codeAnd(0xce, u, 4);
    codeAnd(0xcf, u, 8);
  }

  void signedInt(int64_t i, IntWidth w) {
    auto fits = [i](int64_t lo, int64_t hi) { return i >= lo && i <= hi; };
    const auto bits = static_cast<uint64_t>(i);
    switch (w) {
      case IntWidth::W64: return codeAnd(0xd3, bits, 8);
      case IntWidth::W32:
        if (fits(INT32_MIN, INT32_MAX)) return codeAnd(0xd2, bits, 4);
        break;
      case IntWidth::W16:
        if (fits(INT16_MIN, INT16_MAX)) return codeAnd(0xd1, bits, 2);
        break;
      case IntWidth::W8:
        if (fits(INT8_MIN, INT8_MAX)) return codeAnd(0xd0, bits, 1);
        break;
      case IntWidth::Auto: break;
    }
    // Non-negative values share the unsigned codes: an Auto 200 becomes cc c8, while -200 becomes
    // d1 ff 38.
    if (i >= 0) return smallestUnsigned(bits);
    // The low byte is already the code: -1 is ff and -32 is e0.
    if (i >= -32) return byte(static_cast<uint8_t>(i));
    if (i >= INT8_MIN) return codeAnd(0xd0, bits, 1);
    if (i >= INT16_MIN) return codeAnd(0xd1, bits, 2);
    if (i >= INT32_MIN) return codeAnd(0xd2, bits, 4);
    codeAnd(0xd3, bits, 8);
  }

  // A zero fixBase or c8 means the type has no such form. Arrays and maps lack an 8-bit length, so
  // 16 elements go straight to dc 00 10.
  void sized(size_t n, uint8_t fixBase, size_t fixMax, uint8_t c8, uint8_t c16, uint8_t c32) {
    if (fixBase != 0 && n <= fixMax) return byte(static_cast<uint8_t>(fixBase | n));
    if (c8 != 0 && n <= 0xff) return codeAnd(c8, n, 1);
    if (n <= 0xffff) return codeAnd(c16, n, 2);
    codeAnd(c32, n, 4);
  }

  void string(std::string_view s) {
    if (s.size() <= 31) {
      // The common short string: header and text with one capacity check.
      char* p = room(1 + s.size());
      *p = static_cast<char>(0xa0 | s.size());
      // Keys and most values are a few bytes: a call to memcpy costs more.
      for (size_t i = 0; i < s.size(); ++i) p[1 + i] = s[i];
      cur_ += 1 + s.size();
      return;
    }
    // At least 32 bytes remain here, so the first form used is str8: a length of 32 gives d9 20.
    sized(s.size(), 0xa0, 31, 0xd9, 0xda, 0xdb);
    raw(s.data(), s.size());
  }
  void bytes(const Bytes& b) {
    sized(b.data.size(), 0, 0, 0xc4, 0xc5, 0xc6);
    raw(b.data.data(), b.data.size());
  }
  void arrayHeader(size_t n) { sized(n, 0x90, 15, 0, 0xdc, 0xdd); }
  void mapHeader(size_t n) { sized(n, 0x80, 15, 0, 0xde, 0xdf); }

  void time(const TimePoint& t) {
    const auto secs = static_cast<uint64_t>(t.seconds);
    const auto nanos = static_cast<uint64_t>(t.nanos);
    if (t.seconds >= 0 && (secs >> 34) == 0) {
      if (nanos == 0 && (secs >> 32) == 0) {
        byte(0xd6);
        byte(0xff);
        be(secs, 4);
        return;
      }
      byte(0xd7);
      byte(0xff);
      // Nanoseconds take the upper 30 bits, enough for 999,999,999, and seconds the lower 34. One
      // second and one nanosecond give 0x0000000400000001.
      be((nanos << 34) | secs, 8);
      return;
    }
    // Times before 1970 or from 2^34 seconds on: an extension of 12 bytes, nanoseconds before the
    // signed seconds.
    byte(0xc7);
    byte(12);
    byte(0xff);
    be(nanos, 4);
    be(secs, 8);
  }

  void record(const Record& r) {
    const auto& fields = r.type().fields;
    // Used by both the counting and the writing pass, because the header precedes the fields and
    // its count must match them. Five fields with two skipped give 83.
    auto written = [&](size_t i) { return !((fields[i].omitEmpty & RecordField::Msgpack) && r.isEmpty(i)); };
    size_t n = 0;
    for (size_t i = 0; i < r.size(); ++i) n += written(i) ? 1 : 0;
    mapHeader(n);
    for (size_t i = 0; i < r.size(); ++i) {
      if (!written(i)) continue;
      string(fields[i].msgpackKey);
      value(r.value(i));
    }
  }

  std::string& out_;
  std::vector<Chunk> chunks_;
  // Both point into the last chunk's heap block, which stays put when chunks_ reallocates.
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace

// The temporary dies at the end of this statement, so out is complete on return.
void pack(const Value& v, std::string& out) { Packer(out).value(v); }

std::string pack(const Value& v) {
  std::string out;
  pack(v, out);
  return out;
}

}  // namespace halvora::msgpack_format
