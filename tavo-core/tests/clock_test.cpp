/*
 * Checks that time points become whole, non-negative Unix seconds, that the system clock is one
 * shared instance agreeing with std::time, and that a manual clock read through a shared pointer
 * follows set and advance, even from two threads.
 */
#include "tavo_core/clock.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <thread>

using namespace tavo_core::clock;
using namespace std::chrono;

namespace {

TEST(Clock, UnixSecondsTruncatesAndClampsBefore1970) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch), 0);
  EXPECT_EQ(unix_seconds(epoch + milliseconds(1999)), 1);
  EXPECT_EQ(unix_seconds(epoch + seconds(1'700'000'000) + milliseconds(999)), 1'700'000'000);
  EXPECT_EQ(unix_seconds(epoch - milliseconds(1)), 0);
  EXPECT_EQ(unix_seconds(epoch - hours(24 * 365)), 0);
}

TEST(Clock, SystemClockReadsTheWallClock) {
  SharedClock clock = shared_system_clock();
  EXPECT_EQ(clock, shared_system_clock());  // one shared instance
  std::int64_t before = std::time(nullptr);
  std::int64_t now = clock->now();
  std::int64_t after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  auto manual = std::make_shared<ManualClock>(1000);
  SharedClock shared = manual;
  EXPECT_EQ(shared->now(), 1000);
  manual->advance(5);
  EXPECT_EQ(shared->now(), 1005);
  manual->set(-3);
  EXPECT_EQ(shared->now(), -3);
  // The thread and the loop after it each add 1000 to -3, so the sum is 1997 unless concurrent
  // calls to advance lose an update.
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) manual->advance(1);
  });
  for (int i = 0; i < 1000; ++i) manual->advance(1);
  t.join();
  EXPECT_EQ(shared->now(), 1997);
}

}  // namespace
