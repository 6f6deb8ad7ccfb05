#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keel/core/fsview/file_system_view.hpp"

// Change notifications: a watcher per library folder (root) turns the platform's reports into
// hints, prompts to look at a path again. Nothing is believed until the path is resolved
// against the disk, so a wrong or late hint costs one look.
namespace keel::core::watch {

enum class HintKind : std::uint8_t {
  Appeared = 0,  ///< created, or given this name by a rename
  Changed = 1,   ///< content or attributes changed
  Removed = 2,   ///< deleted, or had this name before a rename
  Rescan = 3,    ///< events were lost: the whole root must be listed again
};

/// "appeared", "changed", "removed", "rescan".
std::string_view hint_kind_text(HintKind kind) noexcept;

struct Hint {
  /// The root the watcher was started for, as given to `start`.
  std::filesystem::path root;
  /// The path the report named; the root itself for Rescan.
  std::filesystem::path path;
  HintKind kind = HintKind::Changed;
  friend bool operator==(const Hint&, const Hint&) = default;
};

/// Why a watcher could not be started.
enum class NotifyError {
  Generic,
  Io,
  PathNotFound,
  WatchNotFound,
  InvalidConfig,
  /// The system's number of watches (or notifier instances) is used up.
  WatchLimit,
};

/// The fixed phrase of a notifier error.
std::string_view notify_error_text(NotifyError error) noexcept;

/// Takes the hints of a watcher. Called on the notifier's own thread, one call at a time per
/// watcher; must not block (push into a queue and return).
using HintSink = std::function<void(Hint)>;

/// One root's watch. Destroying it ends its notifications: once the destructor has returned
/// the sink is never called again.
class NotifyWatcher {
 public:
  virtual ~NotifyWatcher() = default;
};

/// Starts watchers. An OS service; tests script it.
class NotifyBackend {
 public:
  virtual ~NotifyBackend() = default;
  /// Watches the root and every folder below it. Blocking (walks the tree): call it on the
  /// blocking pool. Thread-safe.
  virtual tl::expected<std::unique_ptr<NotifyWatcher>, NotifyError> start(
      const std::filesystem::path& root, HintSink sink) = 0;
};

/// Linux: one inotify instance per root with a watch per folder, read through an Asio stream
/// descriptor on the backend's own thread ("watch-notify"). New folders get watches as they
/// appear; renames are paired by cookie so that watched folders keep their paths; a queue
/// overflow asks for a rescan. Links are not followed; ignored folders are not watched.
class InotifyBackend final : public NotifyBackend {
 public:
  /// `fs` lists the folders to watch; it must outlive every watcher.
  explicit InotifyBackend(std::shared_ptr<const FileSystemView> fs);
  ~InotifyBackend() override;
  tl::expected<std::unique_ptr<NotifyWatcher>, NotifyError> start(const std::filesystem::path& root,
                                                                  HintSink sink) override;

  struct Runner;

 private:
  std::shared_ptr<const FileSystemView> fs_;
  std::shared_ptr<Runner> runner_;
};

namespace detail {

/// One inotify event as read.
struct RawEvent {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;
  std::string name;
};

/// The kernel calls a watch tree needs; scripted in tests.
class WatchOps {
 public:
  virtual ~WatchOps() = default;
  /// inotify_add_watch for a folder (the same watch number when it is watched already); the
  /// errno on failure.
  virtual tl::expected<int, int> add(const std::filesystem::path& dir, bool is_root) = 0;
  virtual void remove(int wd) = 0;
};

/// The watched folders of one root and the decoding of its events into hints. Not thread-safe;
/// lives on the notifier's thread.
class WatchTree {
 public:
  WatchTree(std::filesystem::path root, const FileSystemView& fs, WatchOps& ops);

  /// Watches the root and everything below it; the root's failure as an error (folders below
  /// that cannot be watched are left to polling).
  tl::expected<void, NotifyError> start();
  /// Decodes one read's events, in order; keeps the folder map in step.
  std::vector<Hint> decode(const std::vector<RawEvent>& events);
  /// The folders watched now, by watch number.
  const std::unordered_map<int, std::filesystem::path>& folders() const noexcept { return dirs_; }
  /// Whether adding a watch ran into the system's limit since the last call (then false).
  bool take_limit_hit() noexcept { return std::exchange(limit_hit_, false); }

 private:
  void watch_below(const std::filesystem::path& dir, bool is_root);
  void forget_below(const std::filesystem::path& dir);
  void rename_below(const std::filesystem::path& from, const std::filesystem::path& to);

  std::filesystem::path root_;
  const FileSystemView& fs_;
  WatchOps& ops_;
  int root_wd_ = -1;
  bool limit_hit_ = false;
  std::unordered_map<int, std::filesystem::path> dirs_;
};

/// Splits a buffer of inotify records into events; a cut record at the end is left out.
std::vector<RawEvent> parse_events(const std::uint8_t* data, std::size_t size);

}  // namespace detail
}  // namespace keel::core::watch
