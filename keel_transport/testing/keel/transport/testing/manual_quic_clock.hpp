/*
 * Gives tests a QUIC clock whose time changes only through advance. Timers made by make_timer
 * register their deadline and callback in the clock's table, and advance posts those that are due
 * to their executors. One mutex guards both the time and the table. The clock must be owned by a
 * shared_ptr, since make_timer calls shared_from_this.
 */
#pragma once

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "keel/transport/quic/clock.hpp"

namespace keel::transport::testing {

/// A QUIC clock that moves only when told; `advance` fires (posts) every timer whose deadline
/// it passed. Thread-safe. Starts at one second, so that "zero" never means "unset".
class ManualQuicClock final : public quic::QuicClock,
                              public std::enable_shared_from_this<ManualQuicClock> {
 public:
  std::uint64_t now_ns() const noexcept override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void advance(std::chrono::nanoseconds step) {
    std::lock_guard lock(mu_);
    now_ += static_cast<std::uint64_t>(step.count());
    for (auto it = armed_.begin(); it != armed_.end();) {
      if (it->second.deadline <= now_) {
        // Posting never runs the callback inside this call, so a callback that arms a timer does
        // not meet the mutex already held here.
        boost::asio::post(it->second.ex, std::move(it->second.fire));
        it = armed_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<quic::QuicTimer> make_timer(boost::asio::any_io_executor ex) override {
    return std::make_unique<Timer>(shared_from_this(), std::move(ex));
  }

 private:
  struct Armed {
    std::uint64_t deadline;
    boost::asio::any_io_executor ex;
    std::function<void()> fire;
  };

  class Timer final : public quic::QuicTimer {
   public:
    Timer(std::shared_ptr<ManualQuicClock> clock, boost::asio::any_io_executor ex)
        : clock_(std::move(clock)), ex_(std::move(ex)) {}
    ~Timer() override { cancel(); }

    void arm(std::uint64_t deadline_ns, std::function<void()> fire) override {
      std::lock_guard lock(clock_->mu_);
      // Arming again replaces the earlier deadline, even when the new one is already due and
      // nothing is stored.
      clock_->armed_.erase(this);
      if (deadline_ns <= clock_->now_) {
        boost::asio::post(ex_, std::move(fire));
        return;
      }
      clock_->armed_[this] = Armed{deadline_ns, ex_, std::move(fire)};
    }
    // Removes only a waiting entry; a callback already posted still runs.
    void cancel() noexcept override {
      std::lock_guard lock(clock_->mu_);
      clock_->armed_.erase(this);
    }

   private:
    std::shared_ptr<ManualQuicClock> clock_;
    boost::asio::any_io_executor ex_;
  };

  mutable std::mutex mu_;
  std::uint64_t now_ = 1'000'000'000;
  // Keyed by the timer's address, so a timer has at most one entry, which its destructor removes.
  std::map<const void*, Armed> armed_;
};

}  // namespace keel::transport::testing
