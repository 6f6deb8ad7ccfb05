#pragma once

#include <cstdint>
#include <memory>

namespace keel::core {

/// Time as a seam. Shared across threads (hold it as `std::shared_ptr<const Clock>` or by
/// reference); every operation is thread-safe and cannot fail.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Wall-clock milliseconds since the Unix epoch (0 before the epoch).
  virtual std::int64_t now_ms() const noexcept = 0;
  /// Wall-clock nanoseconds since the Unix epoch (0 before the epoch).
  virtual std::int64_t now_ns() const noexcept = 0;
  /// Milliseconds since this clock object was made, on a monotonic clock. Readings of two
  /// different clock objects cannot be compared.
  virtual std::int64_t monotonic_ms() const noexcept = 0;
};

/// The system's clocks: CLOCK_REALTIME for wall time, CLOCK_MONOTONIC (which does not advance
/// while the machine sleeps) for elapsed time. Values beyond the signed 64-bit range saturate.
class SystemClock final : public Clock {
 public:
  SystemClock() noexcept;
  static std::shared_ptr<SystemClock> make() { return std::make_shared<SystemClock>(); }

  std::int64_t now_ms() const noexcept override;
  std::int64_t now_ns() const noexcept override;
  std::int64_t monotonic_ms() const noexcept override;

  /// sec * 1000 + nsec / 1000000; 0 when the instant lies before zero; saturates at
  /// INT64_MAX. `nsec` is 0..999999999.
  static std::int64_t ms_from_parts(std::int64_t sec, std::int64_t nsec) noexcept;
  /// sec * 1000000000 + nsec, with the same rules.
  static std::int64_t ns_from_parts(std::int64_t sec, std::int64_t nsec) noexcept;
  /// Whole milliseconds from `start` to `now` (seconds and nanoseconds each); 0 when `now`
  /// lies before `start`; saturates.
  static std::int64_t elapsed_ms(std::int64_t start_sec, std::int64_t start_nsec,
                                 std::int64_t now_sec, std::int64_t now_nsec) noexcept;

 private:
  std::int64_t created_sec_;
  std::int64_t created_nsec_;
};

}  // namespace keel::core
