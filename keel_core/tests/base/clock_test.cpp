/*
 * Checks the system clock's arithmetic, its live readings, the hand-driven test clock, and the
 * temporary folder helper. The arithmetic is tested through static functions that take seconds and
 * nanoseconds as arguments, so edge values need no real clock. Results are expected to stop at 0
 * and at the largest 64-bit value instead of wrapping.
 */
#include "keel/core/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "keel/core/testing/manual_clock.hpp"
#include "keel/core/testing/temp_dir.hpp"

namespace {

using keel::core::SystemClock;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(SystemClock, Conversions) {
  // One second back plus 999,999,999 ns is 1 ns before the epoch, which reads as 0.
  EXPECT_EQ(SystemClock::ms_from_parts(-1, 999'999'999), 0);  // before the epoch
  EXPECT_EQ(SystemClock::ms_from_parts(-100, 0), 0);
  EXPECT_EQ(SystemClock::ms_from_parts(0, 999'999), 0);
  EXPECT_EQ(SystemClock::ms_from_parts(1, 999'999), 1000);
  EXPECT_EQ(SystemClock::ms_from_parts(1, 1'000'000), 1001);
  // kMax / 1000 is 9,223,372,036,854,775; one second more gives a millisecond count ending in
  // 776,000, past kMax, which ends in 775,807.
  EXPECT_EQ(SystemClock::ms_from_parts(kMax / 1000 + 1, 0), kMax);
  EXPECT_EQ(SystemClock::ms_from_parts(kMax / 1000, 999'999'999), kMax);  // the add overflows
  EXPECT_EQ(SystemClock::ns_from_parts(-1, 0), 0);
  EXPECT_EQ(SystemClock::ns_from_parts(2, 5), 2'000'000'005);
  // Exactly kMax nanoseconds; the next line is one more and must stay at the same value.
  EXPECT_EQ(SystemClock::ns_from_parts(9'223'372'036, 854'775'807), kMax);
  EXPECT_EQ(SystemClock::ns_from_parts(9'223'372'036, 854'775'808), kMax);
  EXPECT_EQ(SystemClock::ns_from_parts(9'300'000'000, 0), kMax);
}

TEST(SystemClock, Elapsed) {
  EXPECT_EQ(SystemClock::elapsed_ms(10, 0, 10, 0), 0);
  EXPECT_EQ(SystemClock::elapsed_ms(10, 0, 10, 999'999), 0);  // whole milliseconds only
  EXPECT_EQ(SystemClock::elapsed_ms(10, 0, 10, 1'000'000), 1);
  // The nanoseconds go down while the seconds go up, so a second is borrowed: 0.999999999 s is 999
  // whole milliseconds.
  EXPECT_EQ(SystemClock::elapsed_ms(10, 500'000'000, 11, 499'999'999), 999);
  EXPECT_EQ(SystemClock::elapsed_ms(10, 0, 9, 0), 0);  // a reading before the start counts as 0
  EXPECT_EQ(SystemClock::elapsed_ms(10, 5, 10, 4), 0);
  // The difference of the two seconds does not fit in 64 bits and must saturate.
  EXPECT_EQ(SystemClock::elapsed_ms(std::numeric_limits<std::int64_t>::min(), 0, kMax, 0), kMax);
}

TEST(SystemClock, Readings) {
  const auto clock = SystemClock::make();
  const std::int64_t a = clock->monotonic_ms();
  const std::int64_t b = clock->monotonic_ms();
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
  EXPECT_GT(clock->now_ms(), 1'600'000'000'000);  // after 2020
  // Nanoseconds are read first, so a tick between the two readings can only make `ms` larger. In
  // the other order the comparison could fail by one.
  const std::int64_t ns = clock->now_ns();
  const std::int64_t ms = clock->now_ms();
  EXPECT_GE(ms, ns / 1'000'000);
}

TEST(ManualClock, MovesWhenTold) {
  keel::core::testing::ManualClock clock(5'000);
  EXPECT_EQ(clock.now_ms(), 5'000);
  EXPECT_EQ(clock.now_ns(), 5'000'000'000);
  EXPECT_EQ(clock.monotonic_ms(), 0);
  // The 999 microseconds are kept though no reading shows them: after 2 ms more the monotonic time
  // is 2.999 ms and reads 2, and the last step makes it 3.999 ms, read as 3.
  clock.advance(std::chrono::microseconds(999));
  EXPECT_EQ(clock.monotonic_ms(), 0);
  EXPECT_EQ(clock.now_ms(), 5'000);
  clock.advance_ms(2);
  EXPECT_EQ(clock.monotonic_ms(), 2);
  EXPECT_EQ(clock.now_ms(), 5'002);
  clock.set_now_ms(-10);  // before the epoch
  EXPECT_EQ(clock.now_ms(), 0);
  EXPECT_EQ(clock.now_ns(), 0);
  EXPECT_EQ(clock.monotonic_ms(), 2);  // wall time changes do not move monotonic time
  clock.set_now_ns(kMax);
  // Wall time is already at its limit and stays there, while monotonic time still moves on.
  clock.advance_ms(1);
  EXPECT_EQ(clock.now_ns(), kMax);
  const keel::core::Clock& as_interface = clock;
  EXPECT_EQ(as_interface.monotonic_ms(), 3);
}

TEST(TempDir, MadeAndRemoved) {
  std::filesystem::path kept;
  {
    // The inner scope runs the destructor before the check that the folder is gone.
    keel::core::testing::TempDir dir;
    kept = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_EQ(kept.filename().string().rfind("keel-", 0), 0u);
    const auto file = dir.write_file("a/b/c.txt", "hello");
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "hello");
    const auto sub = dir.make_dir("x/y");
    EXPECT_TRUE(std::filesystem::is_directory(sub));
    // Even a folder without permissions is removed.
    std::filesystem::permissions(dir / "a", std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  keel::core::testing::TempDir first("move-");
  const auto path = first.path();
  keel::core::testing::TempDir second = std::move(first);
  EXPECT_EQ(second.path(), path);
  // The source must end up empty, or its destructor would delete the folder that `second` now
  // owns.
  EXPECT_TRUE(first.path().empty());
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

}  // namespace
