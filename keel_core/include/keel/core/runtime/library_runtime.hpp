#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/controller/settings_target.hpp"
#include "keel/core/events/event_sink.hpp"
#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/library/hub.hpp"
#include "keel/core/sync/stop_signal.hpp"
#include "keel/core/sync/watch_channel.hpp"
#include "keel/core/watch/core.hpp"
#include "keel/core/watch/notify_backend.hpp"

namespace keel::core::runtime {

/// How the write loops wait out their interval. Each wait is raced against the runtime's stop
/// signal, so it must end (operation_aborted) when cancelled.
class PauseTimer {
 public:
  virtual ~PauseTimer() = default;
  /// Completes once the clock's monotonic time has reached `monotonic_ms`.
  virtual boost::asio::awaitable<void> sleep_until(std::int64_t monotonic_ms) = 0;
};

/// What the library runtime needs.
struct LibraryParts {
  /// Data folder / "library.json" and "user.json": copies of the stores they were loaded with,
  /// so a file that could not be set aside at load is not written over.
  library::StateStore library_store{std::filesystem::path()};
  library::UserStateStore user_store{std::filesystem::path()};
  std::shared_ptr<library::LibraryHub> hub;
  std::shared_ptr<const FileSystemView> fs;
  std::shared_ptr<const Clock> clock;
  /// Where a failed save is announced to the window; may be null.
  std::shared_ptr<EventSink> events;
  /// Change notifications; null means polling only.
  std::shared_ptr<watch::NotifyBackend> notifier;
  /// The blocking pool: every save and every file-system step of the watch runs there.
  boost::asio::any_io_executor blocking;
  /// Null: the runtime's timer, measured against `clock`.
  std::shared_ptr<PauseTimer> pause;
  /// Hands freed heap back to the system, on `blocking`, once every `heap_return_period`.
  /// Empty: `release_free_memory`.
  std::function<void()> return_heap;
  std::chrono::milliseconds heap_return_period{10'000};
};

/// Which state file a write or an error concerns.
enum class StateFile : std::uint8_t { LibraryFile = 0, UserFile = 1 };

/// What the window shows about the library folders and the state files.
struct LibraryStatus {
  std::vector<watch::FolderStatus> folders;
  std::optional<std::string> save_error;
  friend bool operator==(const LibraryStatus&, const LibraryStatus&) = default;
};

/// Owns the library's background work: the paced writers of library.json (files counter) and
/// user.json (user counter), the settle loop, the mirror of folder statuses, the periodic
/// return of freed heap to the system and one watch pipeline run at a time, restarted when the
/// watch settings change. The "library" settings
/// target. Dropping the last handle tells every task to stop without waiting; `flush` stops
/// them, waits, and writes both files a last time.
class LibraryRuntime final : public SettingsTarget {
 public:
  struct Inner;

  /// Starts everything on `runtime` (current-thread or multi-thread). The state the hub holds
  /// now counts as saved: nothing is written until a counter moves.
  static Result<std::shared_ptr<LibraryRuntime>> start_with(
      LibraryParts parts, const Settings& settings, boost::asio::any_io_executor runtime,
      std::chrono::milliseconds library_period, std::chrono::milliseconds user_period);

  ~LibraryRuntime() override;
  LibraryRuntime(const LibraryRuntime&) = delete;
  LibraryRuntime& operator=(const LibraryRuntime&) = delete;

  std::string_view name() const noexcept override { return "library"; }
  boost::asio::awaitable<Result<void>> apply(const Settings& old_settings,
                                             const Settings& new_settings) override;

  /// Stops the work at once (no pipeline starts afterwards) and returns the work that waits
  /// for the tasks and writes library.json, then user.json: true when both writes succeeded
  /// (or had nothing new). The caller runs it under its own time limit.
  boost::asio::awaitable<bool> flush();

  /// Asks the folder watch for a listing of every folder now (taken by its next pass when it
  /// is busy). Never waits.
  void request_rescan() const;

  WatchReceiver<LibraryStatus> subscribe_status() const;
  LibraryStatus status() const;

  explicit LibraryRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace keel::core::runtime
