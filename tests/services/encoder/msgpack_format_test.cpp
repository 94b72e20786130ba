/*
 * Pins the MessagePack wire format byte by byte, in both directions. Packing tests compare the hex
 * text of pack's output with the expected bytes; unpacking tests turn hex text into bytes, decode
 * them and check the kind, width and value, or the exact error message. Several decoding tests
 * pack the result again, since a decoded value must reproduce the bytes it came from. The
 * remaining tests cover the limits on depth and value count, and round trips of large nested
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dto/logs.h"
#include "dto/update.h"
#include "services/encoder/msgpack_format.h"

namespace halvora {
namespace {

using msgpack_format::pack;
using msgpack_format::unpack;

// Writes two lower-case digits per byte with a space between bytes, the same layout as the
// expected strings in the tables. The loop variable is unsigned because a negative char would give
// a negative index into digits: byte 0xd6 gives indexes 13 and 6, so "d6".
std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The inverse of hex: spaces are skipped and every two digits become one byte, so "cd 01 00" gives
// three bytes. Digits must come in pairs. Zero bytes survive because the result is a std::string
// with its own length.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Ordinary integers take the smallest form that holds them, and non-negative ones use the unsigned
// codes: 127 fits in one byte, 128 needs cc 80, while -33 needs d0 because the one-byte negatives
// end at -32. A fixed width is dropped when the value does not fit: 1000 marked as 8-bit signed is
// written as cd 03 e8, which is 3 * 256 + 232.
TEST(MsgpackPack, ScalarsInTheirExactForms) {
  struct Case {
    Value v;
    const char* bytes;
  } cases[] = {
      {Value(), "c0"},
      {Value(true), "c3"},
      {Value(false), "c2"},
      {Value(0), "00"},
      {Value(5), "05"},
      {Value(127), "7f"},
      {Value(128), "cc 80"},
      {Value(200), "cc c8"},
      {Value(255), "cc ff"},
      {Value(256), "cd 01 00"},
      {Value(65535), "cd ff ff"},
      {Value(65536), "ce 00 01 00 00"},
      {Value(4294967296LL), "cf 00 00 00 01 00 00 00 00"},
      {Value(-1), "ff"},
      {Value(-32), "e0"},
      {Value(-33), "d0 df"},
      {Value(-128), "d0 80"},
      {Value(-129), "d1 ff 7f"},
      {Value(-200), "d1 ff 38"},
      {Value(-32769), "d2 ff ff 7f ff"},
      {Value(-2147483649LL), "d3 ff ff ff ff 7f ff ff ff"},
      {Value(std::numeric_limits<int64_t>::min()), "d3 80 00 00 00 00 00 00 00"},
      // Unsigned ordinary integers also take the smallest form.
      {Value(5u), "05"},
      {Value(300u), "cd 01 2c"},
      {Value(18446744073709551615ULL), "cf ff ff ff ff ff ff ff ff"},
      // Declared 64-bit integers: always 9 bytes.
      {Value::int64(0), "d3 00 00 00 00 00 00 00 00"},
      {Value::int64(5), "d3 00 00 00 00 00 00 00 05"},
      {Value::int64(-1), "d3 ff ff ff ff ff ff ff ff"},
      {Value::uint64(5), "cf 00 00 00 00 00 00 00 05"},
      // Integers decoded with a fixed width keep it when the value fits.
      {Value::sizedUint(5, IntWidth::W8), "cc 05"},
      {Value::sizedUint(5, IntWidth::W16), "cd 00 05"},
      {Value::sizedUint(5, IntWidth::W32), "ce 00 00 00 05"},
      {Value::sizedInt(5, IntWidth::W8), "d0 05"},
      {Value::sizedInt(-2, IntWidth::W16), "d1 ff fe"},
      {Value::sizedInt(7, IntWidth::W32), "d2 00 00 00 07"},
      {Value::sizedInt(1000, IntWidth::W8), "cd 03 e8"},
      {Value(1.5), "cb 3f f8 00 00 00 00 00 00"},
      {Value(0.0), "cb 00 00 00 00 00 00 00 00"},
      {Value::float32(1.5f), "ca 3f c0 00 00"},
      {Value(""), "a0"},
      {Value("abc"), "a3 61 62 63"},
      {Value(Bytes{}), "c4 00"},
      {Value(Bytes{{1, 2, 3}}), "c4 03 01 02 03"},
      {Value(ValueList{}), "90"},
      {Value(ValueList{Value(1), Value("a")}), "92 01 a1 61"},
      {Value(ValueMap{}), "80"},
      {Value(ValueMap{{"b", Value(2)}, {"a", Value(1)}}), "82 a1 61 01 a1 62 02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(pack(c.v)), c.bytes) << "value kind " << static_cast<int>(c.v.kind());
  }
}

// Each pair of lengths sits on the two sides of a header change. A string of up to 31 bytes keeps
// its length in the code byte (0xa0 + 31 = 0xbf), and longer ones use one, two or four length
// bytes. Binary data has no such short form, so 31 bytes already need c4 1f.
TEST(MsgpackPack, StringAndBinFormatBoundaries) {
  struct Case {
    size_t len;
    const char* strHeader;
    const char* binHeader;
  } cases[] = {
      {31, "bf", "c4 1f"},
      {32, "d9 20", "c4 20"},
      {255, "d9 ff", "c4 ff"},
      {256, "da 01 00", "c5 01 00"},
      {65535, "da ff ff", "c5 ff ff"},
      {65536, "db 00 01 00 00", "c6 00 01 00 00"},
  };
  for (const auto& c : cases) {
    std::string s(c.len, 'x');
    std::string header = unhex(c.strHeader);
    std::string out = pack(Value(s));
    // This has to stop the test on a mismatch, because the substr calls below throw if the output
    // is shorter than its header.
    ASSERT_EQ(out.size(), header.size() + c.len) << c.len;
    EXPECT_EQ(hex(out.substr(0, header.size())), c.strHeader) << c.len;
    EXPECT_EQ(out.substr(header.size()), s);

    std::string bin = pack(Value(Bytes{std::vector<uint8_t>(c.len, 7)}));
    std::string binHeader = unhex(c.binHeader);
    ASSERT_EQ(bin.size(), binHeader.size() + c.len) << c.len;
    EXPECT_EQ(hex(bin.substr(0, binHeader.size())), c.binHeader) << c.len;
  }
}

TEST(MsgpackPack, ContainerHeaderBoundaries) {
  auto listOf = [](size_t n) { return Value(ValueList(n, Value(0))); };
  // Counting from 100000 gives n distinct keys, so the map really holds n entries and its header
  // shows n.
  auto mapOf = [](size_t n) {
    ValueMap m;
    for (size_t i = 0; i < n; ++i) m.emplace(std::to_string(100000 + i), Value(0));
    return Value(std::move(m));
  };
  // Up to 15 elements fit in the low half of the code byte (0x90 + 15 = 0x9f). The sixteenth moves
  // the count into two bytes, and 65536 elements need four.
  EXPECT_EQ(hex(pack(listOf(15)).substr(0, 1)), "9f");
  EXPECT_EQ(hex(pack(listOf(16)).substr(0, 3)), "dc 00 10");
  EXPECT_EQ(hex(pack(listOf(65536)).substr(0, 5)), "dd 00 01 00 00");
  EXPECT_EQ(hex(pack(mapOf(15)).substr(0, 1)), "8f");
  EXPECT_EQ(hex(pack(mapOf(16)).substr(0, 3)), "de 00 10");
}

// The shortest form that can hold the time is used. In the 8-byte form the nanoseconds are shifted
// above the 34 bits of seconds: 999999999 is 0x3b9ac9ff, which shifted left by two is 0xee6b27fc,
// and the two top bits of the largest seconds value turn that into ee 6b 27 ff. The 12-byte form
// puts the nanoseconds first (500 is 01 f4), then the seconds as a signed 64-bit number.
TEST(MsgpackPack, TimestampForms) {
  struct Case {
    TimePoint t;
    const char* bytes;
  } cases[] = {
      // Whole seconds that fit in 32 bits: d6 ff + 4 bytes.
      {TimePoint::fromUnix(1700000000), "d6 ff 65 53 f1 00"},
      {TimePoint::fromUnix(0), "d6 ff 00 00 00 00"},
      {TimePoint::fromUnix(4294967295LL), "d6 ff ff ff ff ff"},
      // Nanoseconds, or seconds beyond 32 bits within 34: d7 ff + 8 bytes
      // (nanoseconds in the upper 30 bits).
      {TimePoint::fromUnix(1, 1), "d7 ff 00 00 00 04 00 00 00 01"},
      {TimePoint::fromUnix(4294967296LL), "d7 ff 00 00 00 01 00 00 00 00"},
      {TimePoint::fromUnix(17179869183LL, 999999999), "d7 ff ee 6b 27 ff ff ff ff ff"},
      // Seconds beyond 34 bits or before the epoch: c7 0c ff + 12 bytes.
      {TimePoint::fromUnix(17179869184LL), "c7 0c ff 00 00 00 00 00 00 00 04 00 00 00 00"},
      {TimePoint::fromUnix(-1, 500), "c7 0c ff 00 00 01 f4 ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(pack(Value(c.t))), c.bytes) << c.t.seconds;
  // The offset of a time does not change its encoding.
  EXPECT_EQ(pack(Value(TimePoint::fromUnix(1700000000, 0, 3600))), pack(Value(TimePoint::fromUnix(1700000000))));
}

// A record that combines the field options whose effect on MessagePack is tested below: omitted
// when empty, fixed 64-bit, JSON-only name and JSON-only omission, next to optional fields that
// may be absent.
struct Sample {
  std::string Name;
  std::string Note;
  int64_t Bytes = 0;
  int Count = 0;
  std::optional<std::vector<std::string>> Items;
  std::optional<ValueMap> Extra;
  bool Flag = false;
};
HALVORA_RECORD(Sample, field("Name", &Sample::Name, "name"), field("Note", &Sample::Note, "note").omitEmpty(),
               field("Bytes", &Sample::Bytes, "bytes").fixed64(), field("Count", &Sample::Count, "count").omitEmpty(),
               field("Items", &Sample::Items, "items"), field("Extra", &Sample::Extra, "extra").jsonOnly(),
               field("Flag", &Sample::Flag, "flag").omitEmptyJson())

TEST(MsgpackPack, RecordsInFieldOrderWithOmittedEmptyFields) {
  // The leading 85 counts only the fields actually written: name, bytes, items, Extra and flag.
  // The count in the header must leave out the omitted ones, or a decoder would look for entries
  // that are not there.
  Sample s;
  s.Name = "n";
  // note and count omitted (empty); items and Extra absent: nil; the JSON-only
  // omit flag does not apply to MessagePack, and Extra uses its field name.
  EXPECT_EQ(hex(pack(toValue(s))),
            "85 a4 6e 61 6d 65 a1 6e a5 62 79 74 65 73 d3 00 00 00 00 00 00 00 00 "
            "a5 69 74 65 6d 73 c0 a5 45 78 74 72 61 c0 a4 66 6c 61 67 c2");
  s.Note = "x";
  s.Count = 3;
  // A list that is present but empty is written as 90, unlike the absent list above, which is c0.
  // With note and count now filled in, the header rises from 85 to 87.
  s.Items = std::vector<std::string>{};
  EXPECT_EQ(hex(pack(toValue(s))),
            "87 a4 6e 61 6d 65 a1 6e a4 6e 6f 74 65 a1 78 a5 62 79 74 65 73 d3 00 00 00 00 00 00 00 00 "
            "a5 63 6f 75 6e 74 03 a5 69 74 65 6d 73 90 a5 45 78 74 72 61 c0 a4 66 6c 61 67 c2");
}

TEST(MsgpackPack, UpdateRecordAlwaysCarriesItsKeys) {
  UpdateDto u;  // empty id and key, empty data
  // 83 announces all three entries, with a0 for each empty string and 80 for the empty map, so
  // nothing is dropped for being empty.
  EXPECT_EQ(hex(pack(toValue(u))), "83 a2 69 64 a0 a7 61 75 74 68 4b 65 79 a0 a4 64 61 74 61 80");
}

TEST(MsgpackPack, LogEntryWithWholeSecondsUsesTheFourByteTimestamp) {
  LogEntry e;
  e.Timestamp = TimePoint::fromUnix(1700000000, 0, 3600);
  e.Line = "l";
  std::string out = pack(toValue(e));
  // Searches for the key and its value together, so the test does not depend on the entry's other
  // fields. a9 introduces the nine letters of timestamp, and the one-hour offset leaves no trace
  // in the four bytes that follow.
  EXPECT_NE(out.find(unhex("a9 74 69 6d 65 73 74 61 6d 70 d6 ff 65 53 f1 00")), std::string::npos) << hex(out);
}

// The code byte decides both kind and width: cc to cf give Uint, d0 to d3 give Int, and the
// one-byte forms give Int with width Auto. Keeping the width is what lets 5 read from cf be
// written back as nine bytes instead of one.
TEST(MsgpackUnpack, IntegersKeepTheirWireWidthAndSign) {
  struct Case {
    const char* bytes;
    Value::Kind kind;
    IntWidth width;
    int64_t value;
  } cases[] = {
      {"05", Value::Kind::Int, IntWidth::Auto, 5},
      {"7f", Value::Kind::Int, IntWidth::Auto, 127},
      {"ff", Value::Kind::Int, IntWidth::Auto, -1},
      {"e0", Value::Kind::Int, IntWidth::Auto, -32},
      {"cc c8", Value::Kind::Uint, IntWidth::W8, 200},
      {"cd 01 00", Value::Kind::Uint, IntWidth::W16, 256},
      {"ce 00 01 00 00", Value::Kind::Uint, IntWidth::W32, 65536},
      {"cf 00 00 00 00 00 00 00 05", Value::Kind::Uint, IntWidth::W64, 5},
      {"d0 80", Value::Kind::Int, IntWidth::W8, -128},
      {"d0 05", Value::Kind::Int, IntWidth::W8, 5},
      {"d1 ff 38", Value::Kind::Int, IntWidth::W16, -200},
      {"d2 ff ff 7f ff", Value::Kind::Int, IntWidth::W32, -32769},
      {"d3 ff ff ff ff ff ff ff ff", Value::Kind::Int, IntWidth::W64, -1},
  };
  for (const auto& c : cases) {
    auto v = unpack(unhex(c.bytes));
    ASSERT_TRUE(v) << c.bytes << ": " << v.error().message();
    EXPECT_EQ(v->kind(), c.kind) << c.bytes;
    EXPECT_EQ(v->intWidth(), c.width) << c.bytes;
    EXPECT_EQ(v->toInt64(), c.value) << c.bytes;
    // Decoding and encoding again gives the same bytes.
    EXPECT_EQ(hex(pack(*v)), c.bytes);
  }
}

// One map with seven entries, a to g, covers the kinds other than integers and times. The second
// string in f uses the longer d9 header for a single letter, which must decode to the same value
// as the short form.
TEST(MsgpackUnpack, OtherKinds) {
  auto v = unpack(unhex("87 a1 61 c0 a1 62 c3 a1 63 ca 3f c0 00 00 a1 64 cb 3f f8 00 00 00 00 00 00 "
                        "a1 65 c4 02 01 02 a1 66 92 a1 78 d9 01 79 a1 67 81 a1 68 90"));
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->isMap());
  EXPECT_TRUE(v->find("a")->isNull());
  EXPECT_EQ(*v->find("b"), Value(true));
  // A 32-bit float is remembered as such but reads as a double. 1.5 has an exact binary form in
  // both sizes, so comparing for equality is sound.
  EXPECT_TRUE(v->find("c")->isFloat32());
  EXPECT_EQ(v->find("c")->asDouble(), 1.5);
  EXPECT_TRUE(v->find("d")->isDouble());
  EXPECT_FALSE(v->find("d")->isFloat32());
  EXPECT_EQ(*v->find("e"), Value(Bytes{{1, 2}}));
  EXPECT_EQ(*v->find("f"), Value(ValueList{Value("x"), Value("y")}));
  EXPECT_EQ(*v->find("g"), Value(ValueMap{{"h", Value(ValueList{})}}));
}

TEST(MsgpackUnpack, MapKeysInAnyOrderAndTheLastRepeatWins) {
  // {"b": 1, "a": 2, "b": {"c": 3}, "a8-bit key": 4} with the last key as str 8.
  auto v = unpack(unhex("84 a1 62 01 a1 61 02 a1 62 81 a1 63 03 d9 0a 61 38 2d 62 69 74 20 6b 65 79 04"));
  ASSERT_TRUE(v) << v.error().message();
  // Four entries on the wire leave three in the map: b is first 1 and is then replaced as a whole
  // by the nested map.
  EXPECT_EQ(*v, Value(ValueMap{{"a", Value(2)}, {"b", Value(ValueMap{{"c", Value(3)}})}, {"a8-bit key", Value(4)}}));
}

TEST(MsgpackUnpack, TimestampsInAllThreeForms) {
  struct Case {
    const char* bytes;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"d6 ff 65 53 f1 00", 1700000000, 0},
      {"d7 ff 00 00 00 04 00 00 00 01", 1, 1},
      {"c7 0c ff 00 00 01 f4 ff ff ff ff ff ff ff ff", -1, 500},
  };
  for (const auto& c : cases) {
    auto v = unpack(unhex(c.bytes));
    ASSERT_TRUE(v) << c.bytes << ": " << v.error().message();
    ASSERT_TRUE(v->isTime());
    EXPECT_EQ(v->asTime().seconds, c.seconds);
    EXPECT_EQ(v->asTime().nanos, c.nanos);
    // A decoded time carries the local offset for that moment. The expected offset is computed the
    // same way, so the test passes in whichever time zone it runs.
    EXPECT_EQ(v->asTime().offset, TimePoint::fromUnix(c.seconds).local().offset);
    EXPECT_EQ(hex(pack(*v)), c.bytes);
  }
}

// Empty input gives plain EOF, while input that breaks off inside a value gives unexpected EOF. In
// the d7 case the upper 30 bits are all ones, which makes 1073741823 nanoseconds, more than the
// 999999999 a second can hold. The last case decodes 1 and then fails because a byte is left over.
TEST(MsgpackUnpack, MalformedInputFails) {
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"", "EOF"},
      {"cc", "unexpected EOF"},
      {"cd 01", "unexpected EOF"},
      {"a3 61 62", "unexpected EOF"},
      {"92 01", "unexpected EOF"},
      {"82 a1 61 01", "unexpected EOF"},
      {"dd ff ff ff ff", "unexpected EOF"},
      {"db ff ff ff ff 61", "unexpected EOF"},
      {"c1", "msgpack: invalid code=c1 decoding value"},
      {"81 01 02", "msgpack: map key must be a string, got integer"},
      {"d4 05 00", "msgpack: unknown ext id=5"},
      {"d5 ff 00 00", "msgpack: invalid ext len=2 decoding time"},
      {"d7 ff ff ff ff fc 00 00 00 00", "msgpack: invalid timestamp nanoseconds 1073741823"},
      {"01 02", "msgpack: 1 unexpected bytes after the value"},
  };
  for (const auto& c : cases) {
    auto v = unpack(unhex(c.bytes));
    ASSERT_FALSE(v) << c.bytes;
    EXPECT_EQ(v.error().message(), c.error) << c.bytes;
  }
}

TEST(MsgpackUnpack, DeepNestingIsRefused) {
  // Each 0x91 opens an array with one element, so the string is a chain of nested arrays around a
  // final 0. A chain of kMaxDepth arrays must still decode, while two more must fail.
  std::string deep(msgpack_format::kMaxDepth + 2, static_cast<char>(0x91));
  deep.push_back(0x00);
  auto v = unpack(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "msgpack: exceeded max depth of 512");
  std::string ok(msgpack_format::kMaxDepth, static_cast<char>(0x91));
  ok.push_back(0x00);
  EXPECT_TRUE(unpack(ok));
}

TEST(MsgpackUnpack, ValueCountIsBounded) {
  // An array 32 announcing 2^20 + 1 nils: about a megabyte on the wire.
  auto nils = [](uint32_t n) {
    std::string s = "\xdd";
    // Appends the count as four bytes, highest first, as the array 32 header requires.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((n >> shift) & 0xff));
    s.append(n, static_cast<char>(0xc0));
    return s;
  };
  // kMaxValues nils plus the array that holds them make 1048577 values, one over the limit. With
  // one nil fewer the total is exactly 1048576, which must pass.
  auto tooMany = unpack(nils(msgpack_format::kMaxValues));
  ASSERT_FALSE(tooMany) << "the array itself counts as a value";
  EXPECT_EQ(tooMany.error().message(), "msgpack: more than 1048576 values");
  EXPECT_TRUE(unpack(nils(msgpack_format::kMaxValues - 1)));

  // A count the remaining bytes cannot hold fails before anything is reserved.
  auto lying = unpack(std::string("\xdd\xff\xff\xff\xff\xc0", 6));
  ASSERT_FALSE(lying);
  EXPECT_EQ(lying.error().message(), "unexpected EOF");

  // Nested arrays that each announce a million elements, over a megabyte of
  // padding: each count fits the bytes left, so only a bound on what is
  // reserved up front keeps 500 levels from reserving tens of gigabytes.
  std::string nested;
  // The explicit length of 5 is needed because the literal contains zero bytes and would otherwise
  // end after its first byte. The count 00 10 00 00 is 1048576, and 500 levels stay below the
  // depth limit of 512, so that limit cannot be what stops the decoding.
  for (int i = 0; i < 500; ++i) nested += std::string("\xdd\x00\x10\x00\x00", 5);
  // The innermost array finds enough nils for its count, so the input does not run out first. The
  // 500 arrays and 1048076 nils use up the allowed 1048576 values, and the next nil fails.
  nested.append(1 << 20, static_cast<char>(0xc0));
  auto bomb = unpack(nested);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message(), "msgpack: more than 1048576 values");
}

TEST(MsgpackRoundTrip, NestedValuesSurvive) {
  Value v(ValueMap{{"list", Value(ValueList{Value(1), Value(-300), Value("s"), Value(2.25), Value()})},
                   {"time", Value(TimePoint::fromUnix(1700000000, 123456789))},
                   {"bin", Value(Bytes{{0, 255}})},
                   {"big", Value(std::string(70000, 'z'))}});
  // The 70000-byte string is past 65535, so this also covers the four-byte length header in both
  // directions.
  auto back = unpack(pack(v));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
}

// The writer fills growing chunks; what spans their boundaries and what is
// appended after existing bytes must come out whole.
TEST(MsgpackRoundTrip, OutputAcrossManyChunksAndAfterExistingBytes) {
  // String lengths cycle from 0 to 299 and so cross the header changes at 32 and 256 many times.
  // Together the strings hold 737500 bytes.
  ValueList items;
  for (int i = 0; i < 5000; ++i) {
    // Built in place: g++ 12 warns falsely (maybe-uninitialized) on moving
    // a temporary Value in here.
    items.emplace_back(ValueMap{{"n", Value::int64(i)}, {"s", Value(std::string(static_cast<size_t>(i % 300), 'x'))}});
  }
  const Value v(std::move(items));
  std::string out = "prefix";
  // This overload appends to out, so the prefix must stay and decoding has to skip its six bytes.
  // The bytes after it must equal what the one-argument pack returns.
  pack(v, out);
  ASSERT_EQ(out.substr(0, 6), "prefix");
  auto back = unpack(std::string_view(out).substr(6));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, v);
  EXPECT_EQ(out.substr(6), pack(v));
}

}  // namespace
}  // namespace halvora
