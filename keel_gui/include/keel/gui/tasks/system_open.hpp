#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace keel::gui::tasks {

/// Whether the window may hand the address to the desktop's opener: an absolute "http" or
/// "https" address (scheme in any case) with a host, made of printable ASCII only.
bool is_openable_url(std::string_view url);

/// Starts `opener` (the desktop's "xdg-open" by default) with `target` as its one argument,
/// no shell, and reaps it in the background when it ends. The error is the start failure's
/// text.
tl::expected<void, std::string> open_with_system(const std::string& target,
                                                 const std::filesystem::path& opener = "xdg-open");

/// Opens a web address; anything `is_openable_url` refuses fails with
/// "only http and https addresses are opened" and starts nothing.
tl::expected<void, std::string> open_url(const std::string& url,
                                         const std::filesystem::path& opener = "xdg-open");

/// The settings addresses the firewall card hands to `OpenUrl`: the Mac's firewall options and
/// its Local Network privacy section.
inline constexpr std::string_view kFirewallSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Firewall";
inline constexpr std::string_view kLocalNetworkSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork";

/// A settings program of the desktop and the arguments that open the wanted pane.
struct SettingsProgram {
  /// Where it was found on the PATH.
  std::filesystem::path program;
  std::vector<std::string> args;
  friend bool operator==(const SettingsProgram&, const SettingsProgram&) = default;
};

/// What stands in on this desktop for the two settings panes: the firewall's settings and the
/// network settings. A pane without a program cannot be opened here.
struct DesktopSettings {
  std::optional<SettingsProgram> firewall;
  std::optional<SettingsProgram> local_network;

  /// The program that opens the settings address `url`, or null (another address, or no
  /// program for it here).
  const SettingsProgram* for_address(std::string_view url) const;
  /// Looks for the known settings programs (firewalld's, ufw's, GNOME's, NetworkManager's and
  /// KDE's) in the folders of `path_list`, a PATH value; for each pane the first one found.
  static DesktopSettings find(std::string_view path_list);
  /// The same with this process's PATH.
  static DesktopSettings from_process();
  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

/// Starts the program with its arguments, no shell, and reaps it in the background.
tl::expected<void, std::string> run_settings(const SettingsProgram& program);

/// Opens what an `OpenUrl` carries: a settings address with this desktop's program for it,
/// anything else as a web address (`open_url`). A settings address without a program fails with
/// "no settings program for this address on this desktop".
tl::expected<void, std::string> open_address(const std::string& url,
                                             const DesktopSettings& settings,
                                             const std::filesystem::path& opener = "xdg-open");

}  // namespace keel::gui::tasks
