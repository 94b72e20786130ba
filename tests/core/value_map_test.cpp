#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "core/value.h"

namespace halvora {
namespace {

std::string keysOf(const ValueMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(*v.toInt64()) + " ";
  return out;
}

TEST(ValueMap, BehavesAsAnOrderedMapUnderRandomEdits) {
  // The flat map against std::map as the oracle: same answers, same order.
  std::mt19937 rng(7);
  ValueMap m;
  std::map<std::string, int64_t, std::less<>> oracle;
  for (int step = 0; step < 20000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 300);
    const auto n = static_cast<int64_t>(rng() % 1000);
    switch (rng() % 6) {
      case 0: {
        auto [it, inserted] = m.emplace(key, Value(n));
        auto [oit, oinserted] = oracle.emplace(key, n);
        ASSERT_EQ(inserted, oinserted);
        ASSERT_EQ(it->first, key);
        ASSERT_EQ(*it->second.toInt64(), oit->second);
        break;
      }
      case 1:
        ASSERT_EQ(m.insert_or_assign(key, Value(n)).second, oracle.insert_or_assign(key, n).second);
        break;
      case 2:
        m[key] = Value(n);
        oracle[key] = n;
        break;
      case 3:
        ASSERT_EQ(m.erase(key), oracle.erase(key));
        break;
      case 4: {
        auto it = m.find(key);
        auto oit = oracle.find(key);
        ASSERT_EQ(it == m.end(), oit == oracle.end());
        if (oit != oracle.end()) {
          ASSERT_EQ(*m.at(key).toInt64(), oit->second);
        } else {
          ASSERT_THROW((void)m.at(key), std::out_of_range);
        }
        break;
      }
      default: {
        auto [it, inserted] = m.try_emplace(key);
        ASSERT_EQ(inserted, !oracle.contains(key));
        if (inserted) {
          it->second = Value(n);
          oracle[key] = n;
        }
      }
    }
  }
  ASSERT_EQ(m.size(), oracle.size());
  auto it = m.begin();
  for (const auto& [k, v] : oracle) {
    ASSERT_EQ(it->first, k);
    ASSERT_EQ(*it->second.toInt64(), v);
    ++it;
  }
}

TEST(ValueMap, RepeatedKeysKeepTheFirstOrTheLastAsAsked) {
  // A literal keeps the first, as std::map does.
  ValueMap literal{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}, {"c", Value(4)}, {"a", Value(5)}};
  EXPECT_EQ(keysOf(literal), "a=2 b=1 c=4 ");

  ValueMap::Entries pairs{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}, {"c", Value(4)}, {"a", Value(5)}};
  EXPECT_EQ(keysOf(ValueMap::fromPairs(pairs, ValueMap::Repeated::KeepFirst)), "a=2 b=1 c=4 ");
  EXPECT_EQ(keysOf(ValueMap::fromPairs(pairs, ValueMap::Repeated::KeepLast)), "a=5 b=3 c=4 ");
  // In order already, repeats next to each other.
  ValueMap::Entries ordered{{"a", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};
  EXPECT_EQ(keysOf(ValueMap::fromPairs(ordered, ValueMap::Repeated::KeepLast)), "a=2 b=3 ");
}

TEST(ValueMap, KeysInReverseOrderAreSortedOnce) {
  // Outside input may send a large map in any order; building from pairs
  // sorts once instead of shifting entries per key.
  ValueMap::Entries pairs;
  for (int i = 200000; i > 0; --i) pairs.emplace_back(std::to_string(i), Value(i));
  ValueMap m = ValueMap::fromPairs(std::move(pairs), ValueMap::Repeated::KeepLast);
  ASSERT_EQ(m.size(), 200000u);
  std::string previous;
  for (const auto& [k, v] : m) {
    ASSERT_LT(previous, k);
    ASSERT_EQ(std::to_string(*v.toInt64()), k);
    previous = k;
  }
}

TEST(ValueMap, NestedMapsSurviveTheirParentGrowing) {
  // References to a nested map stay valid while keys are added around it.
  ValueMap outer;
  outer.emplace("m", Value(ValueMap{}));
  ValueMap& inner = outer.at("m").asMap();
  for (int i = 0; i < 1000; ++i) outer.emplace("a" + std::to_string(i), Value(i));
  inner.emplace("x", Value(1));
  EXPECT_EQ(*outer.at("m").asMap().at("x").toInt64(), 1);
}

class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(LocalZoneCache, AgreesWithTheZoneDataAcrossTransitions) {
  // Zones with whole, half and three-quarter hour offsets, and transitions
  // at odd moments; instants every 7 minutes over the days around them and
  // before 1970.
  struct Case {
    const char* zone;
    int64_t around;  // an instant near a transition
  };
  const Case cases[] = {
      {"UTC", 1700000000},
      {"Europe/Berlin", 1711846800},        // 2024-03-31 01:00 UTC
      {"Europe/Berlin", 1729990800},        // 2024-10-27 01:00 UTC
      {"Australia/Adelaide", 1712417400},   // 2024-04-06 16:30 UTC
      {"America/St_Johns", 1710048600},     // 2024-03-10 05:30 UTC
      {"Asia/Kathmandu", 504901800},        // 1986-01-01, +5:30 to +5:45
      {"America/New_York", -1633280400},    // 1918, first US daylight time
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    LocalZoneCache cache;
    for (int64_t t = c.around - 2 * 86400; t <= c.around + 2 * 86400; t += 7 * 60 + 13) {
      const TimePoint p = TimePoint::fromUnix(t, 5);
      const TimePoint got = cache.local(p);
      ASSERT_EQ(got.offset, p.local().offset) << c.zone << " at " << t;
      ASSERT_EQ(got, p);
    }
  }
}

}  // namespace
}  // namespace halvora
