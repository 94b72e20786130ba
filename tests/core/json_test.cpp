#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"
#include "core/record.h"

namespace halvora {
namespace {

struct Change {
  std::string Action;
  Value Old;
  std::string Err;
  std::optional<std::vector<std::string>> Items;
};
HALVORA_RECORD(Change, field("Action", &Change::Action, "action"), field("Old", &Change::Old, "oldValue").omitEmpty(),
               field("Err", &Change::Err, "errorMsg").omitEmpty(), field("Items", &Change::Items, "items"))

std::string json(const Value& v, int indent = 0) {
  auto r = toJson(v, indent);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "";
}

TEST(JsonWriter, ScalarsAndStrings) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(-42), "-42"},
      {Value(18446744073709551615ULL), "18446744073709551615"},
      {Value::int64(7), "7"},
      {Value(0.5), "0.5"},
      {Value(1.0), "1"},
      {Value(100.0), "100"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(0.000001), "0.000001"},
      {Value(-1e-7), "-1e-7"},
      {Value(1.2345678901234567e300), "1.2345678901234567e+300"},
      {Value(0.1), "0.1"},
      {Value::float32(0.1f), "0.1"},
      {Value("a<b>&c"), "\"a\\u003cb\\u003e\\u0026c\""},
      {Value("line\nquote\"back\\tab\t\x01"), "\"line\\nquote\\\"back\\\\tab\\t\\u0001\""},
      {Value("\xe2\x80\xa8|\xe2\x80\xa9"), "\"\\u2028|\\u2029\""},
      {Value("ok\xff\xfe" "bad"), "\"ok\\ufffd\\ufffdbad\""},
      {Value("caf\xc3\xa9 \x7f"), "\"caf\xc3\xa9 \x7f\""},
      {Value(Bytes{{'h', 'i', '!', 0xff}}), "\"aGkh/w==\""},
      {Value(TimePoint::fromUnix(1700000000, 120000000, 0)), "\"2023-11-14T22:13:20.12Z\""},
      {Value(TimePoint{}), "\"0001-01-01T00:00:00Z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.v), c.text);
}

TEST(JsonWriter, ContainersAndRecords) {
  ValueMap m{{"b", Value(ValueList{})}, {"a", Value(ValueMap{})}, {"B", Value()}, {"\xc3\xa9", Value(1)}};
  EXPECT_EQ(json(Value(m)), "{\"B\":null,\"a\":{},\"b\":[],\"\xc3\xa9\":1}");

  Change full{"configure", Value(""), "boom", std::vector<std::string>{"x"}};
  EXPECT_EQ(json(toValue(full)), "{\"action\":\"configure\",\"oldValue\":\"\",\"errorMsg\":\"boom\",\"items\":[\"x\"]}");
  Change bare{"install", Value(), "", std::nullopt};
  EXPECT_EQ(json(toValue(bare)), "{\"action\":\"install\",\"items\":null}");
}

TEST(JsonWriter, IndentedForm) {
  ValueMap m{{"paths", Value(ValueMap{{"/etc", Value(ValueList{Value(1), Value(2)})}})},
             {"version", Value("1.0")},
             {"empty", Value(ValueList{})}};
  EXPECT_EQ(json(Value(m), 2),
            "{\n  \"empty\": [],\n  \"paths\": {\n    \"/etc\": [\n      1,\n      2\n    ]\n  },\n"
            "  \"version\": \"1.0\"\n}");
}

TEST(JsonWriter, RejectsNonFiniteNumbers) {
  EXPECT_EQ(toJson(Value(std::nan(""))).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(toJson(Value(ValueList{Value(std::numeric_limits<double>::infinity())})).error().message(),
            "json: unsupported value: +Inf");
}

TEST(JsonReader, IntegersStayIntegersUnlessEveryNumberIsADouble) {
  const char* text = R"({"a":1,"b":[true,null,"x",2.5,1e2,1.0],"c":{"d":-3},"big":18446744073709551615})";
  auto v = parseJson(text);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->find("a")->isInt());
  EXPECT_EQ(v->find("a")->asInt(), 1);
  const auto& b = v->find("b")->asList();
  EXPECT_TRUE(b[0].asBool());
  EXPECT_TRUE(b[1].isNull());
  EXPECT_EQ(b[2].asString(), "x");
  EXPECT_EQ(b[3].asDouble(), 2.5);
  EXPECT_TRUE(b[4].isDouble()) << "an exponent makes a floating-point number";
  EXPECT_TRUE(b[5].isDouble()) << "so does a fraction";
  EXPECT_EQ(v->find("c")->find("d")->asInt(), -3);
  ASSERT_TRUE(v->find("big")->isUint());
  EXPECT_EQ(v->find("big")->asUint(), 18446744073709551615ull);

  auto wire = parseJson(text, JsonNumbers::AllDoubles);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->find("a")->asDouble(), 1.0);
  EXPECT_EQ(wire->find("c")->find("d")->asDouble(), -3.0);
}

TEST(JsonReader, NestingIsBounded) {
  auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)));
  auto deep = parseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "exceeded max depth of 512");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parseJson(nested(200000)));
}

TEST(JsonReader, ValueCountIsBounded) {
  auto nulls = [](size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += i ? ",null" : "null";
    return s + "]";
  };
  auto tooMany = parseJson(nulls(kMaxJsonValues));
  ASSERT_FALSE(tooMany) << "the array itself counts as a value";
  EXPECT_EQ(tooMany.error().message(), "json: more than 1048576 values");
  EXPECT_TRUE(parseJson(nulls(kMaxJsonValues - 1)));
}

TEST(JsonReader, Errors) {
  EXPECT_EQ(parseJson("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseJson("{\"a\":").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(parseJson("{a}"));
  EXPECT_FALSE(parseJson("[1,]"));
}

TEST(JsonRoundTrip, WriterOutputReadsBack) {
  ValueMap m{{"s", Value("a<&>\xe2\x80\xa8")}, {"n", Value(1e-9)}, {"l", Value(ValueList{Value(false)})}};
  auto back = parseJson(json(Value(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(m));
}

}  // namespace
}  // namespace halvora
