#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "support/fake_clock.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

const Clock::Instant kStart = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};

// A bounded wait returns as soon as the last thread ends, without the
// clock moving; a thread that overruns the bound is named.
TEST(ThreadGroup, BoundedWaitNamesOnlyTheThreadsStillGoing) {
  FakeClock clock(kStart);
  ThreadGroup group;
  std::latch release(1);
  std::atomic<bool> quickRan{false};
  group.start("quick", [&](std::stop_token) { quickRan = true; });
  // Finished before the bound starts: a loaded machine may not run a new
  // thread before the fake clock is moved.
  group.waitIdle();
  group.start("stuck", [&](std::stop_token) { release.wait(); });

  std::vector<std::string> left;
  std::thread waiter([&] { left = group.waitUntil(clock, kStart + 30s); });
  clock.waitForDeadline(kStart + 30s);
  clock.advance(30s);
  waiter.join();
  EXPECT_TRUE(quickRan);
  EXPECT_EQ(left, std::vector<std::string>{"stuck"});

  release.count_down();
  std::thread again([&] { left = group.waitUntil(clock, kStart + 60s); });
  again.join();  // ends with the thread, long before the fake deadline
  EXPECT_TRUE(left.empty());
  group.joinAll();
}

// Every thread gets the group's stop; requesting it ends threads that wait
// on it.
TEST(ThreadGroup, StopReachesEveryThread) {
  ThreadGroup group;
  std::atomic<int> stopped{0};
  for (const char* name : {"a", "b", "c"}) {
    group.start(name, [&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      ++stopped;
    });
  }
  group.requestStop();
  group.waitIdle();
  EXPECT_EQ(stopped, 3);
}

// Finished threads are joined when the next one starts, so a long-lived
// group does not collect them.
TEST(ThreadGroup, ManyShortThreadsAreJoinedAsTheyGo) {
  FakeClock clock(kStart);
  ThreadGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) group.start("run", [&](std::stop_token) { ++ran; });
  EXPECT_TRUE(group.waitUntil(clock, kStart + 1s).empty());
  EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace halvora
