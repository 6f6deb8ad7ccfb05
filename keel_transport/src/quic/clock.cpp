#include "keel/transport/quic/clock.hpp"

#include <time.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>

namespace keel::transport::quic {
namespace {

std::uint64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

class SteadyTimer final : public QuicTimer {
 public:
  explicit SteadyTimer(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  void arm(std::uint64_t deadline_ns, std::function<void()> fire) override {
    const auto gen = ++*generation_;
    const auto now = monotonic_ns();
    const auto wait = deadline_ns > now ? deadline_ns - now : 0;
    timer_.expires_after(std::chrono::nanoseconds(wait));
    // The generation tells a completion that a later arm or a cancel replaced it; it is
    // shared because an expired completion may still run after the timer is gone.
    timer_.async_wait([current = generation_, gen, fire = std::move(fire)](auto ec) {
      if (!ec && gen == current->load()) fire();
    });
  }
  void cancel() noexcept override {
    ++*generation_;
    timer_.cancel();
  }
  ~SteadyTimer() override { cancel(); }

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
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
