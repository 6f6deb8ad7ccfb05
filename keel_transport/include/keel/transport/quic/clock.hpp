#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace keel::transport::quic {

/// A one-shot timer of a `QuicClock`. Used on one connection's lock only.
class QuicTimer {
 public:
  virtual ~QuicTimer() = default;
  /// Calls `fire` (posted to the timer's executor) once the clock reaches `deadline_ns`;
  /// replaces an earlier arming. `fire` is never called after `cancel` or destruction returned.
  virtual void arm(std::uint64_t deadline_ns, std::function<void()> fire) = 0;
  virtual void cancel() noexcept = 0;
};

/// The time seam of the transport: every protocol timer (loss, pacing, idle time-out,
/// keep-alive, draining) reads `now_ns` and waits on `make_timer`'s timers. Thread-safe.
class QuicClock {
 public:
  virtual ~QuicClock() = default;
  /// Monotonic nanoseconds; never goes backwards.
  virtual std::uint64_t now_ns() const noexcept = 0;
  virtual std::unique_ptr<QuicTimer> make_timer(boost::asio::any_io_executor ex) = 0;
};

/// CLOCK_MONOTONIC with Asio steady timers.
std::shared_ptr<QuicClock> steady_quic_clock();

}  // namespace keel::transport::quic
