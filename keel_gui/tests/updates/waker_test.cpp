/*
 * Checks that a waker calls back repeatedly only while a shared flag is true, and that destroying
 * it at scope end stops it promptly.
 */
#include "keel/gui/updates/waker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "keel/core/testing/waiting.hpp"

namespace keel::gui::updates {
namespace {

using namespace std::chrono_literals;

using keel::core::testing::eventually;

TEST(Waker, WakesOnlyWhileAnUpdateIsReadyAndStopsPromptly) {
  auto ready = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> wakes{0};
  {
    auto waker = spawn_waker(
        ready, [&] { ++wakes; }, 5ms);
    ASSERT_NE(waker, nullptr);
    // Ten 5 ms intervals pass with the flag false, so a waker ignoring it would show up here.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wakes.load(), 0);
    ready->store(true);
    EXPECT_TRUE(eventually([&] { return wakes.load() >= 3; }));
  }
  // Read once the waker is gone; six further intervals must add nothing.
  const int after_stop = wakes.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(wakes.load(), after_stop);
}

TEST(Waker, DestroyingItDoesNotWaitForTheInterval) {
  auto ready = std::make_shared<std::atomic<bool>>(true);
  const auto start = std::chrono::steady_clock::now();
  {
    auto waker = spawn_waker(ready, [] {});
  }  // the real 60 s interval
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace keel::gui::updates
