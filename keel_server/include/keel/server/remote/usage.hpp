#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/server/remote/state_writer.hpp"

namespace keel::server::remote {

/// Use of one kind of path on one day.
struct PathUsage {
  std::uint64_t active_ms = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const PathUsage&, const PathUsage&) = default;
};

/// Use on one UTC day, by path kind.
struct DayUsage {
  PathUsage local;
  PathUsage direct;
  PathUsage relayed;
  friend bool operator==(const DayUsage&, const DayUsage&) = default;
};

using UsageDays = std::map<std::int64_t, DayUsage>;

/// Whole UTC days since 1970-01-01, rounded toward minus infinity (-1 ms is day -1).
constexpr std::int64_t day_number(std::int64_t ms) noexcept {
  constexpr std::int64_t kDayMs = 86'400'000;
  return ms >= 0 ? ms / kDayMs : -((-(ms + 1)) / kDayMs) - 1;
}

/// remote_usage.json's text of `days`: an object keyed by day number in ascending order.
std::string usage_file_text(const UsageDays& days);
/// Reads remote_usage.json strictly (every key required, no key twice, nothing after it).
tl::expected<UsageDays, std::string> read_usage_file(std::string_view text);

/// How long and how much the remote door carried, per UTC day and path kind, for the last 120
/// days. Thread-safe: one mutex over the days; file writes run on the blocking pool with the
/// newest counters.
class UsageLog {
 public:
  static constexpr std::int64_t kKeptDays = 120;
  static constexpr std::int64_t kWriteEveryMs = 60'000;

  /// Loads the file (a missing or damaged one gives an empty log; a damaged one is set aside).
  /// Without a path nothing is ever written.
  UsageLog(std::optional<std::filesystem::path> path,
           std::shared_ptr<const core::FileSystemView> fs, boost::asio::any_io_executor blocking);

  /// Adds one stretch of use on `kind` "local", "direct" or "relayed" (anything else adds
  /// nothing), drops days 120 or more old and writes when a minute has passed since the last
  /// write attempt.
  void record(std::int64_t now_ms, std::string_view kind, std::uint64_t active_ms,
              std::uint64_t bytes);
  /// Writes the log now.
  void flush(std::int64_t now_ms);

  /// A copy of the days.
  UsageDays days() const;
  /// The writer of the file (none without a path); tests wait on it.
  const StateWriter* writer() const noexcept { return writer_ ? &*writer_ : nullptr; }

 private:
  void save_locked(std::int64_t now_ms);

  mutable std::mutex mu_;
  UsageDays days_;
  std::int64_t last_write_ms_ = 0;
  std::optional<StateWriter> writer_;
};

}  // namespace keel::server::remote
