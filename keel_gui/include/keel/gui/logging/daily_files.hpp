#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/clock.hpp"
#include "keel/core/fsview/unique_fd.hpp"
#include "keel/core/io_error.hpp"

namespace keel::gui::logging {

inline constexpr std::int64_t kDayMs = 86'400'000;
/// How many dated files the program keeps.
inline constexpr std::size_t kKeepDays = 7;
/// The file that receives the lines of the current UTC day.
inline constexpr std::string_view kCurrentLogName = "server.log";

/// The UTC day number of a time: floor(ms / 86,400,000), also below zero.
std::int64_t day_of_ms(std::int64_t ms) noexcept;
/// "server." + YYYY-MM-DD of the UTC day + ".log" (proleptic Gregorian calendar).
std::string dated_log_name(std::int64_t day);
/// True when the last component is valid UTF-8, 21 bytes long, begins with "server." and ends
/// with ".log": the names pruning may delete.
bool is_dated_log_name(const std::filesystem::path& path);

/// The daily log files of one folder: "server.log" for the current UTC day, moved to its dated
/// name at the first write of a later day, with the newest `keep` dated files kept. Shared by
/// the file sink and the handle `init` gives back. Every member is thread-safe: one mutex
/// serialises rotation and writes.
class DailyFiles {
 public:
  /// Creates the folder, rotates a "server.log" left from an earlier day (by its modification
  /// time), opens the current file and prunes old dated files.
  static tl::expected<std::shared_ptr<DailyFiles>, core::IoError> open(
      std::filesystem::path folder, std::shared_ptr<const core::Clock> clock, std::size_t keep);

  DailyFiles(const DailyFiles&) = delete;
  DailyFiles& operator=(const DailyFiles&) = delete;
  ~DailyFiles();

  /// One write call of at most 2^31 - 1 bytes to the current file, rotating first when the
  /// clock has reached a later day than the open file's. Gives the count written; a failed
  /// rotation loses this write and leaves no file open, so the next write tries again.
  tl::expected<std::size_t, core::IoError> write(std::string_view bytes);
  /// `write` until every byte is out (EINTR retried); false when a write failed.
  bool write_all(std::string_view bytes);

  /// Takes the lock once and lets it go: a write in progress on another thread ends first.
  void settle() const { std::lock_guard lock(mu_); }

  const std::filesystem::path& folder() const noexcept { return folder_; }
  /// The UTC day of the open file; none while no file is open.
  std::optional<std::int64_t> open_day() const;

 private:
  DailyFiles(std::filesystem::path folder, std::shared_ptr<const core::Clock> clock,
             std::size_t keep)
      : folder_(std::move(folder)), clock_(std::move(clock)), keep_(keep) {}

  // Rotates the current file when it belongs to an earlier day than `today`, opens it for
  // appending and prunes; `previous` is the day of the file just closed, when known.
  tl::expected<core::UniqueFd, core::IoError> open_day_locked(std::int64_t today,
                                                              std::optional<std::int64_t> previous);
  void prune() const;

  const std::filesystem::path folder_;
  const std::shared_ptr<const core::Clock> clock_;
  const std::size_t keep_;
  mutable std::mutex mu_;
  core::UniqueFd file_;
  std::int64_t day_ = 0;
};

/// The byte sink of the file layer: each write goes to the current file of the shared set.
class DailyWriter {
 public:
  explicit DailyWriter(std::shared_ptr<DailyFiles> files) : files_(std::move(files)) {}
  tl::expected<std::size_t, core::IoError> write(std::string_view bytes) {
    return files_->write(bytes);
  }

 private:
  std::shared_ptr<DailyFiles> files_;
};

}  // namespace keel::gui::logging
