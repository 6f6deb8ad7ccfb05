#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "keel/core/clock.hpp"

namespace keel::core::testing {

/// A clock that moves only when told. Thread-safe. Wall time and monotonic time move together
/// on `advance`; `set_now_ms`/`set_now_ns` move the wall time alone (as a user changing the
/// system clock would). Values saturate at the signed 64-bit bounds like the system clock.
class ManualClock final : public Clock {
 public:
  /// Starts at `wall_ms` milliseconds after the epoch with monotonic time 0.
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000) noexcept
      : wall_ns_(saturating_mul_1e6(wall_ms)) {}

  std::int64_t now_ms() const noexcept override {
    const auto ns = wall_ns_.load();
    return ns < 0 ? 0 : ns / 1'000'000;
  }
  std::int64_t now_ns() const noexcept override {
    const auto ns = wall_ns_.load();
    return ns < 0 ? 0 : ns;
  }
  std::int64_t monotonic_ms() const noexcept override { return mono_ns_.load() / 1'000'000; }

  /// Moves wall and monotonic time forward (a negative step is ignored).
  void advance(std::chrono::nanoseconds step) noexcept {
    const auto n = step.count();
    if (n <= 0) return;
    add_saturating(wall_ns_, n);
    add_saturating(mono_ns_, n);
  }
  void advance_ms(std::int64_t ms) noexcept {
    advance(std::chrono::nanoseconds(saturating_mul_1e6(ms)));
  }

  /// Sets the wall time; negative values stand before the epoch (reads give 0).
  void set_now_ms(std::int64_t ms) noexcept { wall_ns_.store(saturating_mul_1e6(ms)); }
  void set_now_ns(std::int64_t ns) noexcept { wall_ns_.store(ns); }

 private:
  static std::int64_t saturating_mul_1e6(std::int64_t v) noexcept {
    std::int64_t r;
    if (__builtin_mul_overflow(v, std::int64_t{1'000'000}, &r)) {
      return v < 0 ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
    }
    return r;
  }
  static void add_saturating(std::atomic<std::int64_t>& a, std::int64_t n) noexcept {
    auto cur = a.load();
    std::int64_t next;
    do {
      if (__builtin_add_overflow(cur, n, &next)) next = std::numeric_limits<std::int64_t>::max();
    } while (!a.compare_exchange_weak(cur, next));
  }

  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> mono_ns_{0};
};

}  // namespace keel::core::testing
