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
  EXPECT_TRUE(r.isEmpty(5));
  EXPECT_EQ(r.type().fields[4].msgpackKey, "Labels");
  EXPECT_EQ(r.type().fields[4].yamlName(), "labels");
  EXPECT_EQ(r.type().fields[5].yamlName(), "the_note");
  EXPECT_EQ(r.type().fields[5].omitEmpty, RecordField::Json);
  const Value& items = r.value(3);
  ASSERT_TRUE(items.isList());
  EXPECT_EQ(items.asList()[0].asRecord().value(1).intWidth(), IntWidth::W64);
  EXPECT_EQ(goText(v, true), "{Id:x Enabled:true Old: Items:[{Name:a Size:5}] Labels:map[k:v] Note:}");

  Outer none;
  EXPECT_TRUE(toValue(none).asRecord().value(3).isNull()) << "absent list is null";
}

TEST(Records, FromValueMatchesKeysByMode) {
  ValueMap m{{"ID", Value("upper")}, {"enabled", Value(true)}, {"items", Value(ValueList{Value(ValueMap{
                                                                    {"name", Value("n")}, {"size", Value(7.0)}})})}};
  Outer exact;
  ASSERT_TRUE(fromValue(Value(m), exact, KeyMatch::Exact));
  EXPECT_EQ(exact.Id, "");
  EXPECT_TRUE(exact.Enabled);
  ASSERT_TRUE(exact.Items);
  EXPECT_EQ((*exact.Items)[0].Size, 7);

  Outer folded;
  ASSERT_TRUE(fromValue(Value(m), folded, KeyMatch::ExactThenFold));
  EXPECT_EQ(folded.Id, "upper");

  Outer bad;
  auto st = fromValue(Value(ValueMap{{"enabled", Value("yes")}}), bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Outer.Enabled: cannot unmarshal string into bool");
}

}  // namespace
}  // namespace halvora
