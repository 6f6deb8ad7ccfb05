#include "keel/transport/quic/clock.hpp"

#include <time.h>

#include <algorithm>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>
#include <limits>
#include <mutex>

namespace keel::transport::quic {
namespace {

std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The clock of `now_ns` as Asio's timers see it. A wait then ends at the deadline itself, not
// at the deadline plus however long the thread was held between reading the clock and setting
// the timer; waits due together end in the order of their deadlines.
struct MonotonicClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<MonotonicClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(duration(monotonic_ns())); }
};

// Protocol timers move on every flush (pacing, ACK delay, loss); re-arming the kernel timer
// each time was a system call per flush. A wait that would fire no later than the new deadline
// is kept: it fires early, finds the deadline not reached and waits again.
class SteadyTimer final : public QuicTimer {
 public:
  explicit SteadyTimer(boost::asio::any_io_executor ex)
      : state_(std::make_shared<State>(std::move(ex))) {}

  void arm(std::uint64_t deadline_ns, std::function<void()> fire) override {
    std::lock_guard lock(state_->mu);
    state_->deadline = deadline_ns;
    state_->fire = std::move(fire);
    state_->armed = true;
    if (state_->waiting && state_->wait_deadline <= deadline_ns) return;
    start_wait(state_);
  }
  void cancel() noexcept override {
    std::lock_guard lock(state_->mu);
    state_->armed = false;
    state_->fire = nullptr;
    if (state_->waiting) {
      // The pending completion must not keep the context running until a far deadline.
      state_->waiting = false;
      ++state_->wait_id;
      state_->timer.cancel();
    }
  }
  ~SteadyTimer() override { cancel(); }

 private:
  // Shared with the pending completion, which may run after the timer object is gone.
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(std::move(ex)) {}
    std::mutex mu;
    boost::asio::basic_waitable_timer<MonotonicClock> timer;
    std::uint64_t deadline = 0;
    std::function<void()> fire;
    bool armed = false;
    bool waiting = false;
    std::uint64_t wait_deadline = 0;
    // Tells a completion that a later wait or a cancel replaced it.
    std::uint64_t wait_id = 0;
  };

  // Under `st->mu`.
  static void start_wait(const std::shared_ptr<State>& st) {
    const auto id = ++st->wait_id;
    st->waiting = true;
    st->wait_deadline = st->deadline;
    const auto at = std::min<std::uint64_t>(st->deadline, std::numeric_limits<std::int64_t>::max());
    st->timer.expires_at(MonotonicClock::time_point(MonotonicClock::duration(at)));
    st->timer.async_wait([st, id](const boost::system::error_code& ec) {
      std::function<void()> fire;
      {
        std::lock_guard lock(st->mu);
        if (id != st->wait_id) return;
        st->waiting = false;
        if (ec || !st->armed) return;
        if (monotonic_ns() < st->deadline) {
          start_wait(st);
          return;
        }
        st->armed = false;
        fire = std::move(st->fire);
        st->fire = nullptr;
      }
      fire();
    });
  }

  std::shared_ptr<State> state_;
};

class SteadyClock final : public QuicClock {
 public:
  std::uint64_t now_ns() const noexcept override { return monotonic_ns(); }
  std::unique_ptr<QuicTimer> make_timer(boost::asio::any_io_executor ex) override {
    return std::make_unique<SteadyTimer>(std::move(ex));
  }
};

}  // namespace

std::shared_ptr<QuicClock> steady_quic_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace keel::transport::quic
