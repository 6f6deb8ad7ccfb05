#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "keel/core/settings/settings.hpp"
#include "keel/core/sync/watch_channel.hpp"

namespace keel::gui {

/// A settings change the window asks for, resolved against the settings current when the
/// settings worker takes it.
struct SettingsOp {
  /// The whole record, except that the current folder list is kept.
  struct Replace {
    std::unique_ptr<core::Settings> settings;
  };
  struct AddFolder {
    std::filesystem::path path;
  };
  struct RemoveFolder {
    std::filesystem::path path;
  };
  struct SetFolderEnabled {
    std::filesystem::path path;
    bool enabled = true;
  };
  struct EnableRemoteAccess {};
  using Value =
      std::variant<Replace, AddFolder, RemoveFolder, SetFolderEnabled, EnableRemoteAccess>;

  /// What an operation comes to.
  struct NoChange {};
  struct Refused {
    std::string text;
  };
  using Outcome = std::variant<core::Settings, NoChange, Refused>;

  Value value;

  /// Applies the operation to a copy of `current`. Folders are the same when their
  /// `core::folder_key`s are. Adding a listed folder is refused with the path followed by
  /// " is already in the list."; removing or toggling an unlisted folder, toggling to the flag
  /// it has, or enabling remote access when it is on is no change; `Replace` always changes.
  static Outcome resolve(const SettingsOp& op, const core::Settings& current);
};

namespace detail {
struct SettingsQueueState {
  std::mutex mu;
  std::deque<SettingsOp> ops;
  bool closed = false;
  core::WatchSender<std::uint64_t> wake{0};
  std::uint64_t sent = 0;
};
}  // namespace detail

/// The sending end of the settings channel (unbounded, first in first out). Move-only; the
/// channel closes when it is destroyed. `send` never waits; safe from any thread.
class SettingsSender {
 public:
  explicit SettingsSender(std::shared_ptr<detail::SettingsQueueState> state)
      : state_(std::move(state)) {}
  SettingsSender(SettingsSender&&) noexcept = default;
  SettingsSender& operator=(SettingsSender&&) noexcept = default;
  ~SettingsSender() { close(); }

  /// False when the channel is closed (the operation is dropped).
  bool send(SettingsOp op);
  void close();

 private:
  std::shared_ptr<detail::SettingsQueueState> state_;
};

/// The receiving end; one task uses it.
class SettingsReceiver {
 public:
  explicit SettingsReceiver(std::shared_ptr<detail::SettingsQueueState> state);
  /// The next operation in the order sent; none once the sender has gone and every operation
  /// was taken.
  boost::asio::awaitable<std::optional<SettingsOp>> recv();

 private:
  std::shared_ptr<detail::SettingsQueueState> state_;
  core::WatchReceiver<std::uint64_t> wake_;
};

std::pair<SettingsSender, SettingsReceiver> make_settings_channel();

}  // namespace keel::gui
