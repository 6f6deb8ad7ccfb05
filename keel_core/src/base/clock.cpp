/*
 * Reads the system's wall and monotonic clocks and turns pairs of seconds and nanoseconds into
 * single 64-bit counts. Wall time goes straight into the conversion; monotonic time is first
 * reduced to its distance from the reading taken in the constructor, so it starts near zero for
 * each SystemClock. Negative results become 0 and results too large become the maximum, so no
 * count wraps around.
 */
#include "keel/core/clock.hpp"

#include <time.h>

#include <limits>

namespace keel::core {

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// sec * unit + nsec / divisor, for an instant at or after zero; saturates.
std::int64_t combine(std::int64_t sec, std::int64_t nsec, std::int64_t unit,
                     std::int64_t divisor) noexcept {
  if (sec < 0 || (sec == 0 && nsec < 0)) return 0;
  std::int64_t whole;
  if (__builtin_mul_overflow(sec, unit, &whole)) return kMax;
  std::int64_t out;
  // The division truncates: 1 s and 999999 ns give 1000 ms.
  if (__builtin_add_overflow(whole, nsec / divisor, &out)) return kMax;
  return out;
}

timespec read(clockid_t id) noexcept {
  timespec ts{};
  // Cannot fail for these clock ids; a zeroed value is the fallback.
  if (clock_gettime(id, &ts) != 0) ts = timespec{};
  return ts;
}

}  // namespace

SystemClock::SystemClock() noexcept {
  const timespec ts = read(CLOCK_MONOTONIC);
  created_sec_ = ts.tv_sec;
  created_nsec_ = ts.tv_nsec;
}

std::int64_t SystemClock::ms_from_parts(std::int64_t sec, std::int64_t nsec) noexcept {
  return combine(sec, nsec, 1000, 1'000'000);
}

std::int64_t SystemClock::ns_from_parts(std::int64_t sec, std::int64_t nsec) noexcept {
  return combine(sec, nsec, 1'000'000'000, 1);
}

std::int64_t SystemClock::elapsed_ms(std::int64_t start_sec, std::int64_t start_nsec,
                                     std::int64_t now_sec, std::int64_t now_nsec) noexcept {
  std::int64_t sec;
  // The subtraction can overflow only when the two values have opposite signs, so their order
  // tells which end to saturate to.
  if (__builtin_sub_overflow(now_sec, start_sec, &sec)) return now_sec < start_sec ? 0 : kMax;
  if (sec < 0) return 0;
  std::int64_t nsec = now_nsec - start_nsec;  // both within 0..999999999
  if (nsec < 0) {
    // Borrows a second: from 5 s 900000000 ns to 7 s 100000000 ns leaves 1 s 200000000 ns, so 1200
    // ms.
    nsec += 1'000'000'000;
    sec -= 1;  // may become -1: now lies before start
  }
  return combine(sec, nsec, 1000, 1'000'000);
}

std::int64_t SystemClock::now_ms() const noexcept {
  const timespec ts = read(CLOCK_REALTIME);
  return ms_from_parts(ts.tv_sec, ts.tv_nsec);
}

std::int64_t SystemClock::now_ns() const noexcept {
  const timespec ts = read(CLOCK_REALTIME);
  return ns_from_parts(ts.tv_sec, ts.tv_nsec);
}

std::int64_t SystemClock::monotonic_ms() const noexcept {
  const timespec ts = read(CLOCK_MONOTONIC);
  return elapsed_ms(created_sec_, created_nsec_, ts.tv_sec, ts.tv_nsec);
}

}  // namespace keel::core
