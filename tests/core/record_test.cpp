/*
 * Converts structs described by HALVORA_RECORD into Value trees and back, and checks the result or
 * the exact error text. Outer holds a list of Inner, so one pair of types covers plain fields, a
 * dynamic value, an optional list, a string map and the per-field key options. The toValue tests
 * read the resulting Record by field index, while the fromValue tests feed hand-built maps to a
 * struct under different DecodeOptions. Those options decide how keys match and whether a wrong
 * kind is an error or is skipped.
 */
#include <gtest/gtest.h>

#include "core/record.h"
#include "core/text.h"

namespace halvora {
namespace {

struct Inner {
  std::string Name;
  int64_t Size = 0;
};
HALVORA_RECORD(Inner, field("Name", &Inner::Name, "name"), field("Size", &Inner::Size, "size").fixed64())

struct Outer {
  std::string Id;
  bool Enabled = false;
  Value Old;
  std::optional<std::vector<Inner>> Items;
  std::map<std::string, std::string> Labels;
  std::string Note;
};
// The order of this list fixes the indexes the tests use: 0 Id, 1 Enabled, 2 Old, 3 Items, 4
// Labels, 5 Note. Moving a field shifts those checks, and adding one breaks the size of 6.
HALVORA_RECORD(Outer, field("Id", &Outer::Id, "id"), field("Enabled", &Outer::Enabled, "enabled"),
               field("Old", &Outer::Old, "oldValue").omitEmpty(),
               field("Items", &Outer::Items, "items"), field("Labels", &Outer::Labels, "labels").jsonOnly(),
               field("Note", &Outer::Note, "note").omitEmptyJson().yaml("the_note"))

TEST(Records, ToValueKeepsFieldOrderKeysAndEmptiness) {
  Outer o{"x", true, Value(""), std::vector<Inner>{{"a", 5}}, {{"k", "v"}}, ""};
  Value v = toValue(o);
  ASSERT_TRUE(v.isRecord());
  const Record& r = v.asRecord();
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r.type().name, "Outer");
  EXPECT_EQ(r.type().fields[2].jsonKey, "oldValue");
  EXPECT_FALSE(r.isEmpty(2)) << "an empty string in a dynamic field is present";
  // Note holds the same empty text as Old, but its static type is a string, so it counts as empty.
  EXPECT_TRUE(r.isEmpty(5));
  // With jsonOnly() the msgpack key stays the field's own name, Labels.
  EXPECT_EQ(r.type().fields[4].msgpackKey, "Labels");
  EXPECT_EQ(r.type().fields[4].yamlName(), "labels");
  EXPECT_EQ(r.type().fields[5].yamlName(), "the_note");
  EXPECT_EQ(r.type().fields[5].omitEmpty, RecordField::Json);
  const Value& items = r.value(3);
  ASSERT_TRUE(items.isList());
  // The width set by fixed64() on Size travels with the converted number, even inside a list.
  EXPECT_EQ(items.asList()[0].asRecord().value(1).intWidth(), IntWidth::W64);
  EXPECT_EQ(goText(v, true), "{Id:x Enabled:true Old: Items:[{Name:a Size:5}] Labels:map[k:v] Note:}");

  Outer none;
  EXPECT_TRUE(toValue(none).asRecord().value(3).isNull()) << "absent list is null";
}

TEST(Records, FromValueMatchesKeysByMode) {
  ValueMap m{{"ID", Value("upper")}, {"enabled", Value(true)}, {"items", Value(ValueList{Value(ValueMap{
                                                                    {"name", Value("n")}, {"size", Value(7.0)}})})}};
  Outer exact;
  ASSERT_TRUE(fromValue(Value(m), exact, kMsgpackWire));
  // The input key is "ID" and the field's key is "id". The msgpack options need an exact match, so
  // the entry is passed over without an error.
  EXPECT_EQ(exact.Id, "");
  EXPECT_TRUE(exact.Enabled);
  ASSERT_TRUE(exact.Items);
  EXPECT_EQ((*exact.Items)[0].Size, 7);

  Outer folded;
  ASSERT_TRUE(fromValue(Value(m), folded, kJsonWire));
  // The JSON options ignore case when matching keys, so the same "ID" entry now reaches the field.
  EXPECT_EQ(folded.Id, "upper");
}

// An error path starts with the record type that directly holds the field, then gives the keys
// from the root: a bad size inside items reads Inner.items.size. List positions and map keys are
// not part of it, so the entry "k" is reported as Outer.labels.
TEST(Records, WrongKindsFailWithThePathOrAreSkippedWhenLoose) {
  struct Case {
    const char* name;
    Value input;
    DecodeOptions options;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"wrong field", Value(ValueMap{{"enabled", Value("yes")}}), kMsgpackWire,
       "cannot unmarshal string into Outer.enabled of type bool"},
      {"inside a list", Value(ValueMap{{"items", Value(ValueList{Value(ValueMap{{"size", Value("7")}})})}}),
       kMsgpackWire, "cannot unmarshal string into Inner.items.size of type int64"},
      {"map entry", Value(ValueMap{{"labels", Value(ValueMap{{"k", Value(1)}})}}), kJsonWire,
       "cannot unmarshal number 1 into Outer.labels of type string"},
      {"whole value", Value(ValueList{}), kMsgpackWire, "cannot unmarshal array into Outer"},
      {"integral double into an integer on the wire",
       Value(ValueMap{{"items", Value(ValueList{Value(ValueMap{{"size", Value(7.0)}})})}}), kJsonWire, nullptr},
      {"integral double into an integer in a document",
       Value(ValueMap{{"items", Value(ValueList{Value(ValueMap{{"size", Value(7.0)}})})}}), kJsonDocument,
       "cannot unmarshal number 7.0 into Inner.items.size of type int64"},
      {"fraction", Value(ValueMap{{"items", Value(ValueList{Value(ValueMap{{"size", Value(7.5)}})})}}),
       kJsonWire, "cannot unmarshal number 7.5 into Inner.items.size of type int64"},
      {"out of range", Value(ValueMap{{"items", Value(ValueList{Value(ValueMap{{"size", Value(~0ull)}})})}}),
       kMsgpackWire, "cannot unmarshal number 18446744073709551615 into Inner.items.size of type int64"},
  };
  for (const auto& c : cases) {
    // A fresh target for each case, so nothing decoded by an earlier row carries over.
    Outer o;
    auto st = fromValue(c.input, o, c.options);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

TEST(Records, LooseDecodingLeavesOutWhatDoesNotFit) {
  Value input(ValueMap{
      {"id", Value(5)},  // wrong kind: the field keeps its value
      {"enabled", Value(true)},
      {"items", Value(ValueList{Value("x"), Value(), Value(ValueMap{{"name", Value("kept")}, {"size", Value("7")}})})},
      {"Labels", Value(ValueMap{{"a", Value("1")}, {"b", Value(2)}, {"c", Value()}})},
  });
  Outer o;
  o.Id = "before";
  ASSERT_TRUE(fromValue(input, o, kLoose));
  EXPECT_EQ(o.Id, "before");
  EXPECT_TRUE(o.Enabled);
  ASSERT_TRUE(o.Items);
  ASSERT_EQ(o.Items->size(), 1u) << "elements that are not records, null included, are dropped";
  EXPECT_EQ((*o.Items)[0].Name, "kept");
  // The element is a record and stays, but its size is the string "7", which is not converted, so
  // Size keeps its default.
  EXPECT_EQ((*o.Items)[0].Size, 0);
  // Map entries are dropped one by one: the number under "b" and the null under "c" go, and "a"
  // survives.
  EXPECT_EQ(o.Labels, (std::map<std::string, std::string>{{"a", "1"}}));

  Outer absent;
  ASSERT_TRUE(fromValue(Value(ValueMap{{"items", Value("none")}}), absent, kLoose));
  EXPECT_FALSE(absent.Items) << "a list of the wrong kind stays absent";
}

TEST(Records, ToValueMapUsesTheJsonKeys) {
  Outer o{"x", true, Value(), std::nullopt, {}, ""};
  ValueMap m = toValueMap(o);
  EXPECT_EQ(m.size(), 4u) << "old value and note are left out when empty";
  EXPECT_EQ(m.at("id"), Value("x"));
  // Items has no omit option, so an absent list is written as null under its key instead of being
  // left out.
  EXPECT_TRUE(m.at("items").isNull());
}

}  // namespace
}  // namespace halvora
