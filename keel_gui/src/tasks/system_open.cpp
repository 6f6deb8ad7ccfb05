/*
 * Opens web addresses and desktop settings panes by starting another program. open_address
 * decides: a settings address goes to the program DesktopSettings found on the search path,
 * another address to open_url, which lets through http and https alone and hands them to the
 * opener. Each start goes through start_and_reap, whose background thread waits for the child.
 * Success therefore means the program was started, not that it showed anything.
 */
#include "keel/gui/tasks/system_open.hpp"

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "keel/core/ascii.hpp"
#include "keel/jobs/process/command.hpp"
#include "keel/jobs/process/live_child.hpp"

namespace keel::gui::tasks {

namespace {

// Waits for the opener to end so it never lingers as a zombie; the opener usually hands off
// to a running browser or file manager and ends soon.
void reap_in_background(jobs::process::LiveChild child) {
  // Detached, so the caller does not wait for the opener; the thread owns the child from here on.
  std::thread([child = std::move(child)]() mutable {
    for (;;) {
      auto done = child.try_wait();
      if (!done || *done) return;
      // A pidfd becomes readable when the process ends, so poll can sleep without a limit; without
      // one the child is checked every 200 ms.
      if (child.pidfd() >= 0) {
        pollfd p{child.pidfd(), POLLIN, 0};
        ::poll(&p, 1, -1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }).detach();
}

tl::expected<void, std::string> start_and_reap(const jobs::process::Command& cmd) {
  auto child = jobs::process::LiveChild::start(cmd);
  if (!child) return tl::make_unexpected(child.error().text());
  try {
    reap_in_background(std::move(*child));
  } catch (const std::system_error&) {
    // No thread for the reaper: the child is killed and reaped when the value goes.
    return tl::make_unexpected(std::string("could not wait for the opener"));
  }
  return {};
}

struct KnownProgram {
  std::string_view name;
  std::vector<std::string> args;
};

// Per pane, the settings programs of the common Linux desktops, the most specific first:
// firewalld's and ufw's own tools before KDE's firewall module; GNOME's network panel and
// NetworkManager's editor before KDE's network module.
const std::vector<KnownProgram>& firewall_programs() {
  static const std::vector<KnownProgram> programs{
      {"firewall-config", {}},
      {"gufw", {}},
      {"kcmshell5", {"kcm_firewall"}},
      {"systemsettings", {"kcm_firewall"}},
  };
  return programs;
}

const std::vector<KnownProgram>& network_programs() {
  static const std::vector<KnownProgram> programs{
      {"gnome-control-center", {"network"}},
      {"nm-connection-editor", {}},
      {"kcmshell5", {"kcm_networkmanagement"}},
      {"systemsettings", {"kcm_networkmanagement"}},
  };
  return programs;
}

// The order of the list decides: with gufw and kcmshell5 both installed, the firewall pane gets
// gufw.
std::optional<SettingsProgram> first_found(const std::vector<KnownProgram>& known,
                                           std::string_view path_list) {
  for (const KnownProgram& k : known) {
    if (auto found = jobs::process::find_on_path(k.name, path_list)) {
      return SettingsProgram{std::move(*found), k.args};
    }
  }
  return std::nullopt;
}

}  // namespace

// Accepts http and https, in any letter case, if a host follows. It judges the form of the address
// and does not look the host up.
bool is_openable_url(std::string_view url) {
  std::size_t rest = 0;
  if (core::ascii::starts_with_ci(url, "https://")) {
    rest = 8;
  } else if (core::ascii::starts_with_ci(url, "http://")) {
    rest = 7;
  } else {
    return false;
  }
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses spaces, control characters, DEL and every byte of non-ASCII text.
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  // If none of the three end marks is found, the count is huge and substr stops at the end. When
  // "user@host:8080/x" follows the scheme, authority is "user@host:8080" and host is "host";
  // ":80/" leaves an empty host and is refused.
  const auto authority = url.substr(rest, url.find_first_of("/?#", rest) - rest);
  const auto at = authority.rfind('@');
  const auto host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A bracketed IPv6 host contains colons itself, so it is not cut at the first one.
  const auto host =
      host_port.starts_with('[') ? host_port : host_port.substr(0, host_port.find(':'));
  return !host.empty();
}

tl::expected<void, std::string> open_with_system(const std::string& target,
                                                 const std::filesystem::path& opener) {
  return start_and_reap({opener.string(), {target}, std::nullopt, std::nullopt});
}

tl::expected<void, std::string> open_url(const std::string& url,
                                         const std::filesystem::path& opener) {
  if (!is_openable_url(url)) {
    return tl::make_unexpected(std::string("only http and https addresses are opened"));
  }
  return open_with_system(url, opener);
}

// Null for an address of neither pane and for a pane with no program found. The pointer leads into
// this object and is valid only as long as it lives.
const SettingsProgram* DesktopSettings::for_address(std::string_view url) const {
  const std::optional<SettingsProgram>* pane = url == kFirewallSettingsUrl       ? &firewall
                                               : url == kLocalNetworkSettingsUrl ? &local_network
                                                                                 : nullptr;
  return pane != nullptr && *pane ? &**pane : nullptr;
}

DesktopSettings DesktopSettings::find(std::string_view path_list) {
  return {first_found(firewall_programs(), path_list), first_found(network_programs(), path_list)};
}

DesktopSettings DesktopSettings::from_process() {
  const char* path = std::getenv("PATH");
  return find(path == nullptr ? std::string_view{} : std::string_view(path));
}

tl::expected<void, std::string> run_settings(const SettingsProgram& program) {
  return start_and_reap({program.program.string(), program.args, std::nullopt, std::nullopt});
}

tl::expected<void, std::string> open_address(const std::string& url,
                                             const DesktopSettings& settings,
                                             const std::filesystem::path& opener) {
  if (const SettingsProgram* program = settings.for_address(url)) return run_settings(*program);
  // A settings address without a program ends here with its own message and does not reach the
  // opener.
  if (url == kFirewallSettingsUrl || url == kLocalNetworkSettingsUrl) {
    return tl::make_unexpected(std::string("no settings program for this address on this desktop"));
  }
  return open_url(url, opener);
}

}  // namespace keel::gui::tasks
