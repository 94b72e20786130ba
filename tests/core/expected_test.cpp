// The stand-in for std::expected that the fuzz build's compiler uses: it
// must behave as std::expected does for everything the agent relies on.
#include "core/expected_fallback.h"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace halvora {
namespace {

template <template <class, class> class Exp, template <class> class Unexp>
void checkValueAndError() {
  using R = Exp<std::string, int>;
  R ok = std::string("v");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(static_cast<bool>(ok));
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_EQ(ok.value(), "v");
  EXPECT_EQ(ok.value_or("w"), "v");

  R bad = Unexp<int>(7);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), 7);
  EXPECT_EQ(bad.value_or("w"), "w");

  R defaulted;
  EXPECT_TRUE(defaulted);
  EXPECT_EQ(*defaulted, "");

  Exp<std::unique_ptr<int>, int> moved = std::make_unique<int>(3);
  std::unique_ptr<int> taken = *std::move(moved);
  EXPECT_EQ(*taken, 3);

  Exp<void, int> done;
  EXPECT_TRUE(done);
  Exp<void, int> failed = Unexp<int>(2);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), 2);
}

TEST(Expected, FallbackBehavesAsTheStandardOne) {
  checkValueAndError<std::expected, std::unexpected>();
  checkValueAndError<fallback::expected, fallback::unexpected>();
  using Failed = fallback::expected<int, int>;
  EXPECT_THROW((void)Failed(fallback::unexpected(1)).value(), fallback::bad_expected_access);
}

}  // namespace
}  // namespace halvora
