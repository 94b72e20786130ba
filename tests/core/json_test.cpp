#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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

// Values in the tree (scalars, lists, maps) and member names of its maps.
struct Census {
  size_t values = 0;
  size_t names = 0;
};
void count(const Value& v, Census& c) {
  ++c.values;
  if (v.isList()) {
    for (const auto& e : v.asList()) count(e, c);
  } else if (v.isMap()) {
    for (const auto& [k, e] : v.asMap()) {
      ++c.names;
      count(e, c);
    }
  }
}

std::string repeated(std::string_view head, std::string_view item, size_t times, std::string_view tail) {
  std::string s(head);
  s.reserve(head.size() + times * (item.size() + 1) + tail.size());
  for (size_t i = 0; i < times; ++i) {
    if (i > 0) s.push_back(',');
    s.append(item);
  }
  return s.append(tail);
}

// Documents of many tiny objects once took seconds to minutes (every object
// end rescanned its whole parent). The reader's own count of its work must
// grow with the values read: at most two events per value plus one per
// member name, and two moves per value.
TEST(JsonReader, ManySmallObjectsTakeWorkInProportionToTheInput) {
  struct Case {
    const char* name;
    std::string text;
    size_t objects;                        // expected in the result
    std::function<bool(const Value&)> item;  // each of them, as read
  } cases[] = {
      {"[{}] x 200,000", repeated("[", "{}", 200'000, "]"), 200'000,
       [](const Value& v) { return v.isMap() && v.asMap().empty(); }},
      {"1 MB of {\"path\":\"\"} objects", repeated("[", R"({"path":""})", 1'000'000 / 12, "]"), 1'000'000 / 12,
       [](const Value& v) { return v.isMap() && v.asMap().size() == 1 && v.find("path")->asString().empty(); }},
      {"[{}] pairs", repeated("[", "[{}]", 100'000, "]"), 100'000,
       [](const Value& v) { return v.isList() && v.asList().size() == 1 && v.asList()[0].asMap().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parseJson(c.text);
    ASSERT_TRUE(v) << v.error().message();
    const JsonReadWork work = lastJsonReadWork();
    ASSERT_TRUE(v->isList());
    ASSERT_EQ(v->asList().size(), c.objects);
    EXPECT_TRUE(std::all_of(v->asList().begin(), v->asList().end(), c.item));

    Census census;
    count(*v, census);
    EXPECT_GE(work.events, census.values) << "every value is seen";
    EXPECT_LE(work.events, 2 * census.values + census.names);
    EXPECT_LE(work.moves, 2 * census.values);
  }
}

// The positions shape: one map of many small maps, names out of order.
TEST(JsonReader, ManyMembersTakeWorkInProportionToTheInput) {
  constexpr size_t kFiles = 50'000;
  std::string text = R"({"files":{)";
  for (size_t i = kFiles; i-- > 0;) {
    text += "\"/var/log/" + std::to_string(i) + R"(.log":{"offset":)" + std::to_string(i) + R"(,"inode":7})";
    text += i > 0 ? "," : "}}";
  }
  auto v = parseJson(text);
  ASSERT_TRUE(v) << v.error().message();
  const JsonReadWork work = lastJsonReadWork();
  const Value* files = v->find("files");
  ASSERT_TRUE(files && files->isMap());
  ASSERT_EQ(files->asMap().size(), kFiles);
  for (size_t i : {size_t{0}, size_t{9}, kFiles - 1}) {
    const Value* f = files->find("/var/log/" + std::to_string(i) + ".log");
    ASSERT_TRUE(f) << i;
    EXPECT_EQ(f->find("offset")->asInt(), static_cast<int64_t>(i));
  }
  Census census;
  count(*v, census);
  EXPECT_LE(work.events, 2 * census.values + census.names);
  EXPECT_LE(work.moves, 2 * census.values);
}

// What a reader change must keep: repeated names, integer kinds at their
// edges, the depth limit for scalars and member names as for containers,
// and the error texts.
TEST(JsonReader, ReadsAsItAlwaysHas) {
  auto only = [](const char* text) {
    auto v = parseJson(text);
    EXPECT_TRUE(v) << text << ": " << v.error().message();
    return v ? *v : Value();
  };
  EXPECT_EQ(only(R"({"b":1,"a":2,"b":3})"), Value(ValueMap{{"a", Value(2)}, {"b", Value(3)}})) << "the last one counts";
  EXPECT_EQ(only(R"({"a":{"x":1},"a":[2]})"), Value(ValueMap{{"a", Value(ValueList{Value(2)})}}));

  struct Number {
    const char* text;
    Value typed;
  } numbers[] = {
      {"-9223372036854775808", Value(std::numeric_limits<long long>::min())},
      {"9223372036854775807", Value(std::numeric_limits<long long>::max())},
      {"9223372036854775808", Value(9223372036854775808ull)},
      {"18446744073709551615", Value(18446744073709551615ull)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(0)},
      {"-0.0", Value(-0.0)},
      {"1e2", Value(100.0)},
  };
  for (const auto& n : numbers) {
    EXPECT_EQ(only(n.text), n.typed) << n.text;
    auto wire = parseJson(n.text, JsonNumbers::AllDoubles);
    ASSERT_TRUE(wire) << n.text;
    EXPECT_TRUE(wire->isDouble()) << n.text;
  }

  auto within = [](size_t open, std::string_view middle) {
    std::string s;
    for (size_t i = 0; i < open; ++i) s += "[";
    s += middle;
    return s + std::string(open, ']');
  };
  const size_t limit = kMaxJsonDepth;
  EXPECT_TRUE(parseJson(within(limit - 1, "1")));
  EXPECT_TRUE(parseJson(within(limit - 1, R"({})")));
  for (const std::string& deep : {within(limit, "1"), within(limit - 1, R"({"k":1})"), within(limit - 1, R"({"k")")}) {
    auto r = parseJson(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exceeded max depth of 512");
  }

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"{a}", "invalid JSON: parse error at line 1, column 2: syntax error while parsing object key - invalid literal; "
              "last read: '{a'; expected string literal"},
      {"[1,]", "invalid JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; "
               "expected '[', '{', or a literal"},
      {"[1] x", "invalid JSON: parse error at line 1, column 5: syntax error while parsing value - invalid literal; "
                "last read: '1] x'; expected end of input"},
      {"1E400", "invalid JSON: [json.exception.out_of_range.406] number overflow parsing '1E400'"},
      {"[1, 2", "unexpected end of JSON input"},
      {"\"abc", "invalid JSON: parse error at line 1, column 5: syntax error while parsing value - invalid string: "
                 "missing closing quote; last read: '\"abc'"},
  };
  for (const auto& b : bad) {
    auto r = parseJson(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
}

TEST(JsonRoundTrip, WriterOutputReadsBack) {
  ValueMap m{{"s", Value("a<&>\xe2\x80\xa8")}, {"n", Value(1e-9)}, {"l", Value(ValueList{Value(false)})}};
  auto back = parseJson(json(Value(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(m));
}

}  // namespace
}  // namespace halvora
