/*
 * Checks the YAML writer, the resolver for unquoted scalars and the reader, each alone and then
 * writer and reader together. toYaml picks a style for each string, resolvePlain tells which kind
 * an unquoted text has, and parseYamlMapping returns a map or an error. The writer and reader are
 * tied together by one rule: a string must read back as the same string, so text that looks like
 * another kind has to be quoted. Documents that are too large, too deep or expand too far must end
 * in an error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/record.h"
#include "core/yaml/reader.h"
#include "core/yaml/resolve.h"
#include "core/yaml/writer.h"

namespace halvora::yaml {
namespace {

struct Status {
  bool ServiceActive = false;
  int64_t SignatureCount = 0;
  std::string Version;
};
// Only Version names its own YAML key. The other two show that YAML output uses the lower-cased
// field name, serviceactive, and not the key service_active given here.
HALVORA_RECORD(Status, field("ServiceActive", &Status::ServiceActive, "service_active"),
               field("SignatureCount", &Status::SignatureCount, "signature_count"),
               field("Version", &Status::Version, "version").yaml("ver"))

TEST(YamlWriter, ScalarStrings) {
  // Double quotes go around text that could be read as another kind, such as "300", "yes" or "~",
  // and text that needs an escape, such as a tab. Single quotes go around text whose characters
  // would act as syntax, such as "a: b", "*star" or spaces at the ends. 2001-02-30 stays plain
  // because it is no real date. Text with newlines becomes a block, where "|-" records that there
  // is no final newline and "|" that there is one.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Executed command1", "Executed command1\n"},
      {"", "\"\"\n"},
      {"@daily", "'@daily'\n"},
      {"@every 10m", "'@every 10m'\n"},
      {"true", "\"true\"\n"},
      {"yes", "\"yes\"\n"},
      {"Off", "\"Off\"\n"},
      {"300", "\"300\"\n"},
      {"1.5", "\"1.5\"\n"},
      {"0x1F", "\"0x1F\"\n"},
      {"1:20", "\"1:20\"\n"},
      {"~", "\"~\"\n"},
      {"null", "\"null\"\n"},
      {"2001-12-14", "\"2001-12-14\"\n"},
      {"2001-02-30", "2001-02-30\n"},
      {".inf", "\".inf\"\n"},
      {"https://manager.halvora.invalid", "https://manager.halvora.invalid\n"},
      {"/var/run/clamav/clamd.ctl", "/var/run/clamav/clamd.ctl\n"},
      {"a: b", "'a: b'\n"},
      {"a #b", "'a #b'\n"},
      {"a#b", "a#b\n"},
      {"- x", "'- x'\n"},
      {"-x", "-x\n"},
      {" lead", "' lead'\n"},
      {"trail ", "'trail '\n"},
      {"it's", "it's\n"},
      {"'q'", "'''q'''\n"},
      {"tab\there", "\"tab\\there\"\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9\n"},
      {"*star", "'*star'\n"},
      {"two\nlines", "|-\n    two\n    lines\n"},
      {"end\n", "|\n    end\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(toYaml(Value(c.in)), c.out) << c.in;
}

TEST(YamlWriter, OtherScalars) {
  EXPECT_EQ(toYaml(Value()), "null\n");
  EXPECT_EQ(toYaml(Value(true)), "true\n");
  EXPECT_EQ(toYaml(Value(-7)), "-7\n");
  EXPECT_EQ(toYaml(Value(0.5)), "0.5\n");
  EXPECT_EQ(toYaml(Value(1e6)), "1e+06\n");
  EXPECT_EQ(toYaml(Value(TimePoint::fromUnix(1700000000, 120000000))), "2023-11-14T22:13:20.12Z\n");
  // Empty lists and maps are written in the bracket form, since a block without entries would read
  // back as null.
  EXPECT_EQ(toYaml(Value(ValueList{})), "[]\n");
  EXPECT_EQ(toYaml(Value(ValueMap{})), "{}\n");
}

TEST(YamlWriter, NestedBlocksUseFourSpaces) {
  ValueMap inner{{"b", Value(ValueList{Value("x"), Value(2)})}, {"a", Value(ValueMap{{"k", Value("v")}})},
                 {"e", Value(ValueList{})}};
  ValueMap root{{"top", Value(inner)},
                {"list", Value(ValueList{Value(ValueMap{{"name", Value("one")}, {"m", Value(1)}}),
                                         Value(ValueList{Value("p"), Value("q")}), Value("s")})}};
  // A map or list under a key is indented by four spaces. Inside a list item the first entry
  // follows the dash on the same line and the rest line up with it, two columns further in, as in
  // "- - p". Keys come out sorted because a ValueMap is ordered.
  EXPECT_EQ(toYaml(Value(root)),
            "list:\n"
            "    - m: 1\n"
            "      name: one\n"
            "    - - p\n"
            "      - q\n"
            "    - s\n"
            "top:\n"
            "    a:\n"
            "        k: v\n"
            "    b:\n"
            "        - x\n"
            "        - 2\n"
            "    e: []\n");
}

TEST(YamlWriter, RecordsUseYamlKeyOrLowerCasedName) {
  Status s{true, 42, "1.0"};
  EXPECT_EQ(toYaml(toValue(s)), "serviceactive: true\nsignaturecount: 42\nver: \"1.0\"\n");
  ValueList l{toValue(s)};
  EXPECT_EQ(toYaml(Value(l)), "- serviceactive: true\n  signaturecount: 42\n  ver: \"1.0\"\n");
}

TEST(YamlResolve, PlainScalars) {
  EXPECT_EQ(resolvePlain("1_000").kind, Resolved::Int);
  EXPECT_EQ(resolvePlain("1_000").i, 1000);
  EXPECT_EQ(resolvePlain("0o17").i, 15);
  // A leading zero means octal, so 017 is 1*8 + 7 = 15.
  EXPECT_EQ(resolvePlain("017").i, 15);
  EXPECT_EQ(resolvePlain("-0x10").i, -16);
  // 9 is not an octal digit, so the text is no integer and falls to Float.
  EXPECT_EQ(resolvePlain("09").kind, Resolved::Float);
  // This is 2^64 - 1, too large for a signed 64-bit integer, which is why a separate Uint kind
  // exists.
  EXPECT_EQ(resolvePlain("18446744073709551615").kind, Resolved::Uint);
  EXPECT_EQ(resolvePlain("1e3").kind, Resolved::Float);
  EXPECT_EQ(resolvePlain(".5").kind, Resolved::Float);
  EXPECT_EQ(resolvePlain("1.2.3").kind, Resolved::String);
  // The resolver takes yes as a string, although the writer still puts quotes around it.
  EXPECT_EQ(resolvePlain("yes").kind, Resolved::String);
  EXPECT_EQ(resolvePlain("2024-01-02T03:04:05Z").kind, Resolved::Timestamp);
  EXPECT_EQ(resolvePlain("2024-1-2 3:04:05.5").kind, Resolved::Timestamp);
}

TEST(YamlReader, PropertiesMapping) {
  auto m = parseYamlMapping("a: 1\nb: \"2\"\nc: 2.5\nd: true\ne: ~\nf: 2024-01-02\ng: [x, 3]\nh: {i: j}\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE((*m)["a"].isInt());
  EXPECT_EQ((*m)["a"].asInt(), 1);
  EXPECT_EQ((*m)["b"].asString(), "2");
  EXPECT_EQ((*m)["c"].asDouble(), 2.5);
  EXPECT_TRUE((*m)["d"].asBool());
  EXPECT_TRUE((*m)["e"].isNull());
  // An unquoted date arrives in the map as its source text, not as a time value.
  EXPECT_EQ((*m)["f"].asString(), "2024-01-02");
  EXPECT_EQ((*m)["g"].asList()[1].asInt(), 3);
  EXPECT_EQ((*m)["h"].find("i")->asString(), "j");

  // An empty document is an empty mapping, not an error.
  EXPECT_TRUE(parseYamlMapping("")->empty());
  EXPECT_EQ(parseYamlMapping("- a\n- b\n").error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into a mapping");
  // For a scalar the error also quotes the text in backticks, which the sequence error above does
  // not.
  EXPECT_EQ(parseYamlMapping("abc").error().message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into a mapping");
  EXPECT_FALSE(parseYamlMapping("a: [1, 2"));
}

TEST(YamlReader, HostileDocumentsFailInsteadOfExpanding) {
  // Each later line refers nine times to the one before it, so the last, i, would expand to 9^9 =
  // 387420489 strings from a text of a few hundred bytes. The limit must therefore count values
  // during expansion, not bytes of input.
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    const char p = static_cast<char>(c - 1);
    laughs += fmt::format("{0}: &{0} [*{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}, *{1}]\n", c, p);
  }
  // 300 open brackets pass the limit of 256 levels. They are closed properly, so depth is the only
  // fault.
  std::string deep = "x: " + std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"x: &a [*a]", "yaml: alias refers to itself"},
      {"x: &a {y: *a}", "yaml: alias refers to itself"},
      {laughs, "yaml: more than 1048576 values after expanding aliases"},
      {deep, "yaml: nesting deeper than 256 levels"},
      {std::string(yaml::kMaxYamlBytes + 1, ' '), "yaml: document larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    auto v = yaml::parseYamlMapping(c.text);
    ASSERT_FALSE(v) << c.error;
    EXPECT_EQ(v.error().message(), c.error);
  }
  // Shared nodes that form no cycle are fine.
  auto shared = yaml::parseYamlMapping("a: &a [1, 2]\nb: [*a, *a]");
  ASSERT_TRUE(shared) << shared.error().message();
  // Two aliases to one finished node are expanded side by side, which differs from the
  // self-reference above where the node is still open.
  EXPECT_EQ(shared->at("b").asList().size(), 2u);
}

TEST(YamlRoundTrip, WrittenStringsReadBackUnchanged) {
  // The list mixes text that looks like other kinds, text with syntax characters and bytes that
  // are not valid UTF-8. The last entry is a lone first half of a two-byte character.
  for (const char* s : {"", "@daily", "true", "yes", "300", "1:20", "a: b", " x", "x ", "2001-12-14", "tab\tx",
                        "two\nlines", "end\n", "'q'", "\"dq\"", "#c", "a #b", "- x", "? x", "caf\xc3\xa9",
                        "not utf-8 \xff\xfe", "\xc3"}) {
    ValueMap m{{"k", Value(s)}};
    auto back = parseYamlMapping(toYaml(Value(m)));
    ASSERT_TRUE(back) << s << ": " << back.error().message();
    // The kind is checked before the content, so a string such as "300" that came back as a number
    // fails here and shows the YAML that was written.
    ASSERT_TRUE((*back)["k"].isString()) << s << " -> " << toYaml(Value(m));
    EXPECT_EQ((*back)["k"].asString(), s);
  }
}

TEST(YamlReader, BinaryScalars) {
  // The value runs over two lines, which YAML joins with a space, so the decoder has to skip white
  // space: aGVs is "hel" and bG8= is "lo".
  auto ok = parseYamlMapping("k: !!binary aGVs\n  bG8=\n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("k").asString(), "hello");
  // The quotes are needed because a bare * would start an alias and the text would never reach the
  // base64 decoder.
  auto bad = parseYamlMapping("k: !!binary '*not base64*'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "yaml: !!binary value contains invalid base64 data");
}

}  // namespace
}  // namespace halvora::yaml
