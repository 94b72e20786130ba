/*
 * Pins down how parseLshwJson turns lshw output into a tree of LshwNode values and which inputs it
 * refuses. The tests feed it text and look either at the fields of the returned root or at the
 * error message. They go from a whole machine, through nulls and key case, to wrong types, broken
 * syntax, bad UTF-8 and deep nesting. No state is shared between them, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "lshw_fixtures.h"
#include "modules/pci/lshw_node.h"

namespace halvora::pci {
namespace {

TEST(LshwJson, DecodesTheFieldsTheInventoryReads) {
  auto root = parseLshwJson(fixtures::kMachine);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->ID, "host");
  EXPECT_EQ(root->Width, 64);
  EXPECT_FALSE(root->Configuration.has_value());
  ASSERT_EQ(root->Children.size(), 1u);
  // The indexes follow the order of children in the fixture, so reordering nodes there breaks the
  // checks below.
  const LshwNode& bridge = root->Children[0].Children[1];
  EXPECT_EQ(bridge.BusInfo, "pci@0000:00:00.0");
  EXPECT_EQ(bridge.Handle, "PCIBUS:0000:00");
  EXPECT_EQ(bridge.Version, "02");
  EXPECT_EQ(bridge.Clock, 33000000);
  EXPECT_EQ(bridge.Product, "440FX - 82441FX PMC [Natoma] [8086:1237]");
  const LshwNode& nic = bridge.Children[0];
  ASSERT_TRUE(nic.Configuration.has_value());
  EXPECT_EQ(nic.Configuration->at("driver"), "virtio-pci");
  EXPECT_EQ(nic.Capabilities.size(), 3u) << "capability values of any type are accepted";
  // 4294967296000 is 1000 times 2^32, so a value cut to 32 bits would read as 0 here.
  EXPECT_EQ(bridge.Children[1].Clock, 4294967296000) << "clock is a 64-bit integer";
}

TEST(LshwJson, NullsAndLetterCaseOfKeys) {
  // A null scalar leaves the field at its default, and a null child still takes a slot, so "c"
  // stays at index 1. A null inside configuration gives a present map with an empty string, unlike
  // an absent configuration, which has no value.
  auto root = parseLshwJson(R"({"ID":"x","BusInfo":"pci@0000:00:01.0","vendor":null,"width":null,
      "configuration":{"driver":null},"capabilities":null,"children":[null,{"id":"c"}]})");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->ID, "x");
  EXPECT_EQ(root->BusInfo, "pci@0000:00:01.0");
  EXPECT_EQ(root->Vendor, "");
  EXPECT_EQ(root->Width, 0);
  ASSERT_TRUE(root->Configuration.has_value());
  EXPECT_EQ(root->Configuration->at("driver"), "");
  EXPECT_TRUE(root->Capabilities.empty());
  ASSERT_EQ(root->Children.size(), 2u);
  EXPECT_EQ(root->Children[0].ID, "");
  EXPECT_EQ(root->Children[1].ID, "c");

  auto exact = parseLshwJson(R"({"ID":"folded","id":"exact"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->ID, "exact") << "an exact key wins over a folded one";
}

// One wrong type anywhere fails the whole parse. The message gives the path of keys without array
// indexes, so a bad businfo in the first child reads lshwNode.children.businfo. Integers must be
// written as such: 1e2 is refused although it equals 100, and 9223372036854775808 is one above the
// int64 maximum.
TEST(LshwJson, WrongTypesMakeTheOutputUnreadable) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"id": 5})", "cannot unmarshal number 5 into lshwNode.id of type string"},
      {R"({"children":[{"businfo": true}]})", "cannot unmarshal bool into lshwNode.children.businfo of type string"},
      {R"({"children":[{"children":[{"product": ["x"]}]}]})",
       "cannot unmarshal array into lshwNode.children.children.product of type string"},
      {R"({"width": "64"})", "cannot unmarshal string into lshwNode.width of type int64"},
      {R"({"width": 64.5})", "cannot unmarshal number 64.5 into lshwNode.width of type int64"},
      {R"({"width": 1e2})", "cannot unmarshal number 100.0 into lshwNode.width of type int64"},
      {R"({"clock": 9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into lshwNode.clock of type int64"},
      {R"({"configuration": {"driver": 1}})", "cannot unmarshal number 1 into lshwNode.configuration of type string"},
      {R"({"configuration": ["driver"]})", "cannot unmarshal array into lshwNode.configuration of type map of string"},
      {R"({"capabilities": "pm"})", "cannot unmarshal string into lshwNode.capabilities of type map"},
      {R"({"children": {"id": "x"}})", "cannot unmarshal object into lshwNode.children of type list of lshwNode"},
      {R"({"children": ["x"]})", "cannot unmarshal string into lshwNode.children of type lshwNode"},
      {R"([{"id": "host"}])", "cannot unmarshal array into lshwNode"},
      {"null", "cannot unmarshal null into lshwNode"},
      {"", "unexpected end of JSON input"},
      {R"({"id": "host")", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = parseLshwJson(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.error) << c.json;
  }
}

TEST(LshwJson, SyntaxErrorsAndTrailingData) {
  // Text after a complete object is an error too, so a warning printed behind the JSON fails the
  // parse. Truncated input has a different message, covered by the cases above.
  for (const char* text : {"not json", R"({"id": "a"} {"id": "b"})", R"({"id": "a",})", "{\"id\": \"a\"}\nWARNING"}) {
    auto r = parseLshwJson(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("invalid JSON: ")) << r.error().message();
  }
}

TEST(LshwJson, InvalidUtf8InAStringIsReplacedNotFatal) {
  auto root = parseLshwJson("{\"vendor\": \"Acme\xff Corp [1234]\"}");
  ASSERT_TRUE(root) << root.error().message();
  // The three bytes ef bf bd are U+FFFD in UTF-8; the one bad byte becomes one replacement
  // character and the text around it survives.
  EXPECT_EQ(root->Vendor, "Acme\xef\xbf\xbd Corp [1234]");
}

TEST(LshwJson, DeepNestingIsRefusedInsteadOfExhaustingTheStack) {
  std::string deep;
  // Each round opens an object and an array, so 5000 rounds go far past the limit of 512.
  for (int i = 0; i < 5000; ++i) deep += R"({"children":[)";
  deep += "{}";
  for (int i = 0; i < 5000; ++i) deep += "]}";
  auto r = parseLshwJson(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exceeded max depth of 512");

  // 100 rounds open 200 containers plus the innermost object, which stays under 512 even when
  // objects and arrays both count.
  std::string ok;
  for (int i = 0; i < 100; ++i) ok += R"({"children":[)";
  ok += R"({"businfo":"pci@0000:00:00.0"})";
  for (int i = 0; i < 100; ++i) ok += "]}";
  EXPECT_TRUE(parseLshwJson(ok));
}

}  // namespace
}  // namespace halvora::pci
