/*
 * Checks how values and records pass through the JSON and MessagePack encoders, and how an encoder
 * is picked from a protocol name. The record encoding tests compare whole outputs, so field order,
 * escaping and empty fields are all pinned. The AnswerDecoding tests run once per encoding: a
 * Value is marshalled by the encoder under test and the bytes go to decodeRecord, so both formats
 * must fill a record alike except where GetParam() spells out a difference.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dto/registration.h"
#include "dto/update.h"
#include "services/encoder/json_encoder.h"
#include "services/encoder/msgpack_encoder.h"
#include "services/encoder/msgpack_format.h"

namespace halvora {
namespace {

// The match is exact: an empty name, upper-case JSON, a leading space and an unknown name all end
// in MessagePack, which is therefore the default rather than an error.
TEST(EncoderChoice, OnlyExactlyJsonSelectsJson) {
  struct Case {
    const char* protocol;
    const char* contentType;
  } cases[] = {
      {"json", "application/json"},
      {"", "application/x-msgpack"},
      {"messagepack", "application/x-msgpack"},
      {"JSON", "application/x-msgpack"},
      {" json", "application/x-msgpack"},
      {"xml", "application/x-msgpack"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newEncoderForProtocol(c.protocol)->GetContentType(), c.contentType) << '"' << c.protocol << '"';
  }
}

TEST(JsonEncoderTest, RecordsAreCompactObjectsInFieldOrder) {
  JsonEncoder enc;
  RegistrationDto r;
  r.Data = ValueMap{{"os", Value(ValueMap{{"n", Value(1)}})}, {"modules", Value::strings({"os"})}};
  r.GroupKey = "g<1>";
  auto out = encodeRecord(enc, r);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"data":{"modules":["os"],"os":{"n":1}},"groupKey":"g\u003c1\u003e","id":""})");

  UpdateDto u;
  EXPECT_EQ(*encodeRecord(enc, u), R"({"id":"","authKey":"","data":{}})");
}

TEST(JsonEncoderTest, MarshalFailsForNotANumber) {
  JsonEncoder enc;
  auto out = enc.Marshal(Value(ValueMap{{"x", Value(std::nan(""))}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "json: unsupported value: NaN");
}

// The same answers, once per encoding.
class AnswerDecoding : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<EncoderInterface> enc() const {
    if (GetParam()) return std::make_unique<JsonEncoder>();
    return std::make_unique<MessagePackEncoder>();
  }
  // Encodes a value the way the server would in this encoding.
  std::string wire(const Value& v) const { return *enc()->Marshal(v); }
};

TEST_P(AnswerDecoding, UpdateAnswerWithoutTasksOrState) {
  UpdateResponseDto r;
  ASSERT_TRUE(decodeRecord(*enc(), wire(Value(ValueMap{{"other", Value(1)}})), r));
  EXPECT_TRUE(r.Tasks.empty());
  EXPECT_FALSE(r.State.has_value());
}

TEST_P(AnswerDecoding, UpdateAnswerWithTasksAndState) {
  Value task(ValueMap{{"id", Value("t1")},
                      {"module", Value("clamav")},
                      {"command", Value("scan")},
                      {"data", Value(ValueMap{{"limit", Value(3)}})}});
  Value answer(ValueMap{{"tasks", Value(ValueMap{{"k", task}})},
                        {"state", Value(ValueMap{{"filewatch", Value(ValueMap{})}})}});
  UpdateResponseDto r;
  auto st = decodeRecord(*enc(), wire(answer), r);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(r.Tasks.size(), 1u);
  const Task& t = r.Tasks.at("k");
  EXPECT_EQ(t.Module, "clamav");
  EXPECT_EQ(t.Command, "scan");
  ASSERT_TRUE(t.Data.has_value());
  const Value& limit = t.Data->at("limit");
  // JSON delivers every number as a double, MessagePack as an integer.
  EXPECT_EQ(limit.isDouble(), GetParam());
  EXPECT_EQ(limit.isInt(), !GetParam());
  EXPECT_EQ(limit.toInt64(), 3);
  ASSERT_TRUE(r.State.has_value());
  EXPECT_TRUE(r.State->contains("filewatch"));
}

TEST_P(AnswerDecoding, KeyCaseIsIgnoredOnlyByJson) {
  RegistrationResponseDto r;
  ASSERT_TRUE(decodeRecord(*enc(), wire(Value(ValueMap{{"AuthKey", Value("k")}, {"ca", Value("/c")}})), r));
  // Under MessagePack a key that differs only in case counts as unknown: it is passed over without
  // an error and the field stays empty.
  EXPECT_EQ(r.AuthKey, GetParam() ? "k" : "");
  EXPECT_EQ(r.CA, "/c");
}

TEST_P(AnswerDecoding, AbsentKeysLeaveFieldsAsTheyWere) {
  RegistrationResponseDto r{"old", "/old"};
  // A key that is present with an empty string overwrites /old, whereas the absent key leaves old
  // in place.
  ASSERT_TRUE(decodeRecord(*enc(), wire(Value(ValueMap{{"ca", Value("")}})), r));
  EXPECT_EQ(r.AuthKey, "old");
  EXPECT_EQ(r.CA, "");
}

TEST_P(AnswerDecoding, TypeMismatchFails) {
  UpdateResponseDto r;
  auto st = decodeRecord(*enc(), wire(Value(ValueMap{{"tasks", Value("x")}})), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot unmarshal string into UpdateResponseDto.tasks of type map of Task");
}

TEST_P(AnswerDecoding, EmptyInputIsTheDecodersEndOfInputError) {
  RegistrationResponseDto r;
  auto st = decodeRecord(*enc(), "", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), GetParam() ? "unexpected end of JSON input" : "EOF");
}

INSTANTIATE_TEST_SUITE_P(Encodings, AnswerDecoding, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Json" : "MessagePack"; });

TEST(MessagePackEncoderTest, RegistrationIsAMapInFieldOrder) {
  MessagePackEncoder enc;
  RegistrationDto r;
  r.GroupKey = "g";
  auto out = encodeRecord(enc, r);
  ASSERT_TRUE(out);
  // The literal is split after \xa4 because the d and a of data would otherwise be read as further
  // hex digits of the escape. 0x83 opens a map of three entries, and the empty data map (0x80) and
  // empty id (0xa0) are still written, 22 bytes in all.
  EXPECT_EQ(*out, std::string("\x83\xa4"
                              "data\x80\xa8"
                              "groupKey\xa1g\xa2id\xa0",
                              22));
}

TEST(MessagePackEncoderTest, UnmarshalLeavesTargetUntouchedOnError) {
  MessagePackEncoder enc;
  Value v("keep");
  // 0xc1 is a code that MessagePack never assigns, so decoding fails on the first byte, before
  // there is a value to store.
  EXPECT_FALSE(enc.Unmarshal("\xc1", v));
  EXPECT_EQ(v, Value("keep"));
}

}  // namespace
}  // namespace halvora
