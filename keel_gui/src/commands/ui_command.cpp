/*
 * Gives each UI command a name, a debug text and an answer to whether the window handles it. The
 * name comes from a table indexed by the variant's active alternative, the fields from a visitor
 * with overloads for commands that show some. LinkJellyfin is formatted apart from that visitor,
 * with a mask in place of its password.
 */
#include "keel/gui/commands/ui_command.hpp"

#include <array>

#include "keel/core/json.hpp"
#include "keel/core/text.hpp"

namespace keel::gui {

namespace {

// The order must match the alternatives of UiCommand::Value. The size comes from the variant, so a
// surplus name does not compile, but a missing one leaves an empty name at the end and a swapped
// pair goes unnoticed.
constexpr std::array<std::string_view, std::variant_size_v<UiCommand::Value>> kNames = {
    "ShowPanel",
    "PickFolder",
    "AddFolder",
    "RemoveFolder",
    "SetFolderEnabled",
    "Rescan",
    "SaveSettings",
    "RevertSettings",
    "PauseJobs",
    "RetryFailedJobs",
    "SetOverrides",
    "DeleteTitle",
    "ClearCache",
    "OpenCacheFolder",
    "RunDiagnostics",
    "RunSelfTest",
    "RunBenchmark",
    "SendBenchmark",
    "AllowFirewall",
    "OpenUrl",
    "LinkPlex",
    "UnlinkPlex",
    "ChoosePlexServer",
    "LinkJellyfin",
    "QuickConnectJellyfin",
    "UnlinkJellyfin",
    "FindJellyfin",
    "MakePairingLink",
    "RemoveDevice",
    "DismissNotices",
    "CopyText",
    "CheckForUpdates",
    "InstallUpdate",
    "Quit"};

// Made valid UTF-8 before quoting, because a Linux path may hold bytes that are not.
std::string quote(std::string_view text) {
  return core::json::debug_quote(core::text::to_valid_utf8(text));
}
std::string quote_path(const std::filesystem::path& path) {
  return quote(std::string_view(path.native()));
}
const char* flag(bool b) { return b ? "true" : "false"; }

// The fields inside the parentheses; empty for variants without fields.
struct Fields {
  std::string operator()(const cmd::ShowPanel& c) const {
    return std::string(core::to_text(c.panel));
  }
  std::string operator()(const cmd::AddFolder& c) const { return quote_path(c.path); }
  std::string operator()(const cmd::RemoveFolder& c) const { return quote_path(c.path); }
  std::string operator()(const cmd::SetFolderEnabled& c) const {
    return quote_path(c.path) + ", " + flag(c.enabled);
  }
  std::string operator()(const cmd::SaveSettings& c) const {
    return c.settings ? c.settings->debug() : "None";
  }
  std::string operator()(const cmd::PauseJobs& c) const { return flag(c.paused); }
  std::string operator()(const cmd::SetOverrides& c) const {
    return c.item_id.debug_string() + ", " + (c.overrides ? c.overrides->debug_string() : "None");
  }
  std::string operator()(const cmd::DeleteTitle& c) const { return c.item_id.debug_string(); }
  std::string operator()(const cmd::OpenUrl& c) const { return quote(c.url); }
  std::string operator()(const cmd::ChoosePlexServer& c) const { return quote(c.machine_id); }
  std::string operator()(const cmd::QuickConnectJellyfin& c) const { return quote(c.address); }
  std::string operator()(const cmd::RemoveDevice& c) const { return quote(c.device_id); }
  std::string operator()(const cmd::CopyText& c) const { return quote(c.text); }
  // Takes each command without an overload above, so a new command with fields compiles without
  // one and prints only its name. LinkJellyfin would land here too if debug_text did not handle it
  // first.
  template <class T>
  std::string operator()(const T&) const {
    return {};
  }
};

}  // namespace

std::string_view command_name(const UiCommand& command) { return kNames[command.value.index()]; }

std::string debug_text(const UiCommand& command) {
  std::string out(command_name(command));
  if (const auto* link = command.get_if<cmd::LinkJellyfin>()) {
    out += " { address: " + quote(link->address) + ", username: " + quote(link->username) +
           ", password: " + std::string(kPasswordMask) + " }";
    return out;
  }
  const auto fields = std::visit(Fields{}, command.value);
  // PauseJobs with paused set gives "PauseJobs(true)"; Rescan has no fields and stays "Rescan",
  // without empty parentheses.
  if (!fields.empty()) out += "(" + fields + ")";
  return out;
}

bool handled_by_window(const UiCommand& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // A type not listed answers false, so a new command meant for the window must be added
        // here. T has lost the const and reference of c, without which no comparison would match.
        return std::is_same_v<T, cmd::ShowPanel> || std::is_same_v<T, cmd::PickFolder> ||
               std::is_same_v<T, cmd::RevertSettings> || std::is_same_v<T, cmd::OpenUrl> ||
               std::is_same_v<T, cmd::CopyText> || std::is_same_v<T, cmd::CheckForUpdates> ||
               std::is_same_v<T, cmd::InstallUpdate> || std::is_same_v<T, cmd::Quit>;
      },
      command.value);
}

}  // namespace keel::gui
