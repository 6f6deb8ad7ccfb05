#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "keel/core/dto/ids.hpp"
#include "keel/core/dto/overrides.hpp"
#include "keel/core/enum_text.hpp"
#include "keel/core/library/title_seen.hpp"
#include "keel/core/settings/settings.hpp"

namespace keel::gui {

/// The page `ShowPanel` opens.
enum class Panel : std::uint8_t {
  Library,
  Sources,
  Screens,
  Enhancement,
  Network,
  Settings,
  Diagnostics
};

}  // namespace keel::gui

template <>
struct keel::core::EnumTexts<keel::gui::Panel> {
  static constexpr EnumTable<keel::gui::Panel, 7> table{
      "Panel",
      {"Library", "Sources", "Screens", "Enhancement", "Network", "Settings", "Diagnostics"}};
};

namespace keel::gui {

/// The commands of the window, one struct per variant, in declaration order.
namespace cmd {
struct ShowPanel {
  Panel panel = Panel::Library;
};
struct PickFolder {};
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
struct Rescan {};
/// A complete record, in its own allocation so the command stays small.
struct SaveSettings {
  std::unique_ptr<core::Settings> settings;
};
struct RevertSettings {};
struct PauseJobs {
  bool paused = false;
};
struct RetryFailedJobs {};
/// `seen`: the title as the window showed it when the user applied; the host refuses the
/// change when the title has since been made of other files.
struct SetOverrides {
  core::dto::ItemId item_id;
  std::unique_ptr<core::dto::Overrides> overrides;
  core::library::TitleSeen seen;
};
/// `seen`: the title as the window showed it when the user confirmed; the host deletes nothing
/// when the title has since been made of other files.
struct DeleteTitle {
  core::dto::ItemId item_id;
  core::library::TitleSeen seen;
};
struct ClearCache {};
struct OpenCacheFolder {};
struct RunDiagnostics {};
struct RunSelfTest {};
struct RunBenchmark {};
struct SendBenchmark {};
struct AllowFirewall {};
struct OpenUrl {
  std::string url;
};
struct LinkPlex {};
struct UnlinkPlex {};
struct ChoosePlexServer {
  std::string machine_id;
};
struct LinkJellyfin {
  std::string address;
  std::string username;
  /// Never written to a log: the debug form masks it.
  std::string password;
};
struct QuickConnectJellyfin {
  std::string address;
};
struct UnlinkJellyfin {};
struct FindJellyfin {};
struct MakePairingLink {};
struct RemoveDevice {
  std::string device_id;
};
struct DismissNotices {};
struct CopyText {
  std::string text;
};
struct CheckForUpdates {};
struct InstallUpdate {};
struct Quit {};
}  // namespace cmd

/// What the window asks of the host. A plain, move-only value: built on the window's thread,
/// moved into `dispatch`, moved on into the task that handles it.
struct UiCommand {
  using Value =
      std::variant<cmd::ShowPanel, cmd::PickFolder, cmd::AddFolder, cmd::RemoveFolder,
                   cmd::SetFolderEnabled, cmd::Rescan, cmd::SaveSettings, cmd::RevertSettings,
                   cmd::PauseJobs, cmd::RetryFailedJobs, cmd::SetOverrides, cmd::DeleteTitle,
                   cmd::ClearCache, cmd::OpenCacheFolder, cmd::RunDiagnostics, cmd::RunSelfTest,
                   cmd::RunBenchmark, cmd::SendBenchmark, cmd::AllowFirewall, cmd::OpenUrl,
                   cmd::LinkPlex, cmd::UnlinkPlex, cmd::ChoosePlexServer, cmd::LinkJellyfin,
                   cmd::QuickConnectJellyfin, cmd::UnlinkJellyfin, cmd::FindJellyfin,
                   cmd::MakePairingLink, cmd::RemoveDevice, cmd::DismissNotices, cmd::CopyText,
                   cmd::CheckForUpdates, cmd::InstallUpdate, cmd::Quit>;

  Value value;

  /// Any variant converts: `UiCommand(cmd::Rescan{})`.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, UiCommand> &&
           std::is_constructible_v<Value, T&&>)
      UiCommand(T&& v)  // NOLINT(google-explicit-constructor)
      : value(std::forward<T>(v)) {}

  UiCommand(UiCommand&&) noexcept = default;
  UiCommand& operator=(UiCommand&&) noexcept = default;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
};

/// The stand-in for a password in the debug form, whatever its length.
inline constexpr std::string_view kPasswordMask = "<hidden>";

/// The variant's name ("AddFolder").
std::string_view command_name(const UiCommand& command);

/// The variant name and its fields for log lines: `AddFolder("/media")`,
/// `ShowPanel(Library)`, `SetFolderEnabled("/media", false)`,
/// `LinkJellyfin { address: "h", username: "u", password: <hidden> }`. No password ever.
std::string debug_text(const UiCommand& command);

/// Whether the window carries the command out itself, so it never reaches the host:
/// ShowPanel, PickFolder, RevertSettings, OpenUrl, CopyText, CheckForUpdates, InstallUpdate,
/// Quit.
bool handled_by_window(const UiCommand& command);

}  // namespace keel::gui
