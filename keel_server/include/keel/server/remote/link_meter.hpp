#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "keel/server/platform/live_rate.hpp"

namespace keel::server::remote {

/// One finished measurement of a link meter.
struct LinkSample {
  std::uint64_t bytes = 0;
  double seconds = 0.0;
  std::chrono::steady_clock::time_point at{};
};

/// How fast a remote link carries data to its device, from the link's own running count of
/// sent bytes while real responses go out: whoever sends a body announces it with `sending`; a
/// short-lived watcher follows the count until the announced bytes have left or the link
/// stalls, and keeps the result as a sample. Shared by the connection, the requests it carries
/// and the watcher; safe from any thread (one mutex, held only for bookkeeping).
class LinkMeter : public std::enable_shared_from_this<LinkMeter> {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  /// The link's running total of sent bytes; never decreases while the link lives.
  using BytesSent = std::function<std::uint64_t()>;

  static constexpr std::chrono::milliseconds kPoll{20};
  static constexpr std::chrono::seconds kStall{3};
  static constexpr std::uint64_t kMinSampleBytes = 131'072;
  static constexpr std::size_t kSamples = 4;
  static constexpr std::chrono::seconds kMaxSampleAge{44};
  static constexpr std::chrono::seconds kMinRunningAge{1};
  static constexpr double kNewestCap = 1.5;

  /// The watcher's time: the monotonic now and one poll interval passing.
  struct Seams {
    std::function<Instant()> now;
    std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  };

  /// An idle meter without samples; its watcher runs on `executor`. Seams left empty are the
  /// steady clock and a steady timer.
  static std::shared_ptr<LinkMeter> make(BytesSent bytes_sent,
                                         boost::asio::any_io_executor executor, Seams seams = {});

  /// A body of `bytes` is about to go out: starts a measurement (and its watcher) on an idle
  /// meter, or extends the running one.
  void sending(std::uint64_t bytes);
  /// The estimate at `now`: the rate in bits per second (none without a sample) and how long
  /// the meter has been idle since its last measurement.
  platform::LinkReading reading(Instant now) const;

  /// One step of the watcher at `now` with the count `sent`; false once the measurement has
  /// ended (or none runs).
  bool poll(Instant now, std::uint64_t sent);
  /// Announced bytes that have not gone out yet; 0 while idle.
  std::uint64_t outstanding() const;

 private:
  LinkMeter(BytesSent bytes_sent, boost::asio::any_io_executor executor, Seams seams);
  static boost::asio::awaitable<void> watch(std::shared_ptr<LinkMeter> self);

  BytesSent bytes_sent_;
  boost::asio::any_io_executor executor_;
  Seams seams_;

  mutable std::mutex mu_;
  std::deque<LinkSample> samples_;
  std::optional<Instant> last_finished_at_;
  std::uint64_t start_total_ = 0;
  std::uint64_t latest_total_ = 0;
  std::uint64_t target_total_ = 0;
  Instant started_at_{};
  // Absent while idle.
  std::optional<Instant> progress_at_;
};

}  // namespace keel::server::remote
