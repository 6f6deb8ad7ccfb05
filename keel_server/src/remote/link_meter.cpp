/*
 * Measures how fast a connection sends, by watching its count of sent bytes while data is waiting
 * to go out. sending starts a run or extends the current one, and a watch coroutine polls the
 * count until the target is reached or progress stalls. A finished run that is large enough
 * becomes a sample, and reading combines recent samples with the current run into a rate.
 * progress_at_ is set exactly while a run is active, and mu_ guards the run and the samples.
 */
#include "keel/server/remote/link_meter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "keel/core/num.hpp"

namespace keel::server::remote {

namespace asio = boost::asio;

namespace {

using Seconds = std::chrono::duration<double>;

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Whole seconds from `from` to `to`; none when `to` lies before `from`.
std::optional<std::chrono::seconds> whole_seconds(LinkMeter::Instant from, LinkMeter::Instant to) {
  // The cast cuts fractions off, so 2.9 s counts as 2 and a limit in seconds is met only once that
  // many have fully passed.
  if (to < from) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

}  // namespace

// The meter must be owned by a shared_ptr, because sending calls shared_from_this. Seams left
// empty get the steady clock and a real timer.
std::shared_ptr<LinkMeter> LinkMeter::make(BytesSent bytes_sent, asio::any_io_executor executor,
                                           Seams seams) {
  if (!seams.now) seams.now = [] { return std::chrono::steady_clock::now(); };
  if (!seams.sleep) seams.sleep = timer_sleep;
  return std::shared_ptr<LinkMeter>(
      new LinkMeter(std::move(bytes_sent), std::move(executor), std::move(seams)));
}

LinkMeter::LinkMeter(BytesSent bytes_sent, asio::any_io_executor executor, Seams seams)
    : bytes_sent_(std::move(bytes_sent)),
      executor_(std::move(executor)),
      seams_(std::move(seams)) {}

void LinkMeter::sending(std::uint64_t bytes) {
  // Both outside the lock: the count may take the connection's own lock.
  const Instant now = seams_.now();
  const std::uint64_t count = bytes_sent_();
  {
    std::lock_guard lock(mu_);
    // A run is already being watched, so only its target moves. With a count of 1,000, sending 500
    // sets the target to 1,500, and 200 more raise it to 1,700.
    if (progress_at_) {
      target_total_ = core::num::saturating_add(target_total_, bytes);
      return;
    }
    start_total_ = count;
    latest_total_ = count;
    target_total_ = core::num::saturating_add(count, bytes);
    started_at_ = now;
    // Set under the lock, so of two calls at once only one starts a run and its watcher.
    progress_at_ = now;
  }
  auto task = watch(shared_from_this());
  asio::co_spawn(executor_, std::move(task), asio::detached);
}

// Holding self keeps the meter alive until the run ends, even if its owner lets go earlier.
asio::awaitable<void> LinkMeter::watch(std::shared_ptr<LinkMeter> self) {
  for (;;) {
    auto sleeping = self->seams_.sleep(kPoll);
    co_await std::move(sleeping);
    const Instant now = self->seams_.now();
    const std::uint64_t sent = self->bytes_sent_();
    if (!self->poll(now, sent)) co_return;
  }
}

// Returns true while the run goes on. False ends the watcher, and the next call of sending starts
// a new one.
bool LinkMeter::poll(Instant now, std::uint64_t sent) {
  std::lock_guard lock(mu_);
  if (!progress_at_) return false;
  if (sent > latest_total_) {
    latest_total_ = sent;
    progress_at_ = now;
  }
  if (sent < target_total_) {
    // Short of the target, the run goes on until kStall has passed without progress. A time before
    // the last progress counts as no stall.
    const auto stalled = whole_seconds(*progress_at_, now);
    if (!stalled || *stalled < kStall) return true;
  }
  const double seconds = now < started_at_ ? 0.0 : Seconds(now - started_at_).count();
  progress_at_.reset();
  last_finished_at_ = now;
  // Counts what was really sent and not the target, so a stalled run is measured by its own bytes.
  const std::uint64_t size = latest_total_ - start_total_;
  // Small runs say little about the link, and a duration of zero would make the rate infinite.
  if (size >= kMinSampleBytes && seconds > 0.0) {
    if (samples_.size() >= kSamples) samples_.pop_front();
    samples_.push_back(LinkSample{size, seconds, now});
  }
  return false;
}

// Idle time is given only between runs. The rate is left out when no sample is recent enough and
// no run has lasted long enough.
platform::LinkReading LinkMeter::reading(Instant now) const {
  std::lock_guard lock(mu_);
  platform::LinkReading out;
  if (!progress_at_ && last_finished_at_ && now > *last_finished_at_) {
    out.idle = now - *last_finished_at_;
  }

  double total_bytes = 0.0;
  double total_seconds = 0.0;
  std::optional<std::pair<double, double>> last;
  const auto add = [&](double bytes, double seconds) {
    total_bytes += bytes;
    total_seconds += seconds;
    last = {bytes, seconds};
  };
  for (const auto& s : samples_) {
    const auto age = whole_seconds(s.at, now);
    // A sample stamped after `now` counts too.
    if (!age || *age <= kMaxSampleAge) add(static_cast<double>(s.bytes), s.seconds);
  }
  if (progress_at_) {
    if (const auto running = whole_seconds(started_at_, now);
        running && *running >= kMinRunningAge) {
      // At least one byte, so a run that has sent nothing yet pulls the rate down without making
      // it exactly zero.
      const std::uint64_t bytes = std::max<std::uint64_t>(latest_total_ - start_total_, 1);
      // Added last, so the current run counts as the newest measurement for the cap below.
      add(static_cast<double>(bytes), Seconds(now - started_at_).count());
    }
  }
  if (!last) return out;

  // Total bytes over total time, so long runs weigh more: 1,000,000 bytes in 1 s and 1,000,000 in
  // 3 s give 500,000 a second, not the mean of both rates.
  const double average = total_bytes / total_seconds;
  // Limits the average by the newest measurement, so that a link which has just slowed down is not
  // judged by its faster past.
  const double newest = kNewestCap * last->first / last->second;
  // A side that is not a number does not count.
  const double rate = std::fmin(average, newest);
  if (std::isnan(rate)) return out;
  // Bytes become bits: 500,000 bytes a second are reported as 4,000,000.
  out.rate_bps = 8.0 * rate;
  return out;
}

// As of the last poll, not of this moment. The test before the subtraction keeps the unsigned
// result from wrapping when more was sent than announced.
std::uint64_t LinkMeter::outstanding() const {
  std::lock_guard lock(mu_);
  if (!progress_at_ || latest_total_ >= target_total_) return 0;
  return target_total_ - latest_total_;
}

}  // namespace keel::server::remote
