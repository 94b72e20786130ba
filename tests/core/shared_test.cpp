/*
 * Checks a holder whose copies point at one value until one of them is edited. Addresses of the
 * held objects show when edit() splits off a copy and when it changes the value in place. The
 * other tests cover the default value, comparison by content and conversion through toValue and
 * fromValue.
 */
#include "core/shared.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/record.h"

namespace halvora {
namespace {

using Labels = std::map<std::string, std::string>;

TEST(Shared, CopiesKeepTheirValueWhenOneIsEdited) {
  Shared<Labels> a{{"app", "web"}};
  Shared<Labels> b = a;
  EXPECT_EQ(&*a, &*b);  // one value, not two
  // Both names share one map here, so edit() must give b its own before the write.
  b.edit()["app"] = "db";
  EXPECT_EQ(a->at("app"), "web");
  EXPECT_EQ(b->at("app"), "db");
  EXPECT_FALSE(a == b);

  // A value no other copy holds is changed where it is.
  const Labels* before = &*b;
  b.edit()["env"] = "prod";
  EXPECT_EQ(&*b, before);
}

TEST(Shared, DefaultIsTheEmptyValueAndComparesByValue) {
  Shared<std::string> none;
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(none == Shared<std::string>(""));
  none.edit() += "x";
  EXPECT_TRUE(none == "x");
  EXPECT_TRUE(Shared<std::string>("/var/log/a.log") == Shared<std::string>(std::string("/var/log/a.log")));
}

TEST(Shared, ConvertsAsTheValueItHolds) {
  const Shared<Labels> labels{{"a", "1"}};
  EXPECT_EQ(toValue(labels), toValue(Labels{{"a", "1"}}));

  Shared<Labels> back;
  ASSERT_TRUE(fromValue(Value(ValueMap{{"b", Value("2")}}), back, kJsonDocument));
  EXPECT_EQ(*back, (Labels{{"b", "2"}}));

  Shared<std::string> text = "kept";
  auto s = fromValue(Value(5), text, kJsonDocument);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("string"), std::string::npos) << s.error().message();
  // A failed decode leaves the earlier text untouched.
  EXPECT_EQ(*text, "kept");
}

}  // namespace
}  // namespace halvora
