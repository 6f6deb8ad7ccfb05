#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keel/core/fsview/file_system_view.hpp"
#include "keel/core/instance/app_paths.hpp"
#include "keel/gui/error/error.hpp"

namespace keel::gui::autostart {

/// The name the start-at-login registration is filed under.
inline constexpr std::string_view kLabel = "com.vorelan.server";

/// A start-at-login mechanism. Both operations do blocking file work: run them on the
/// blocking pool. Shared by the host's start-up check and the "autostart" settings target.
class Autostart {
 public:
  virtual ~Autostart() = default;
  /// Whether the registration exists.
  virtual Result<bool> is_enabled() const = 0;
  /// Writes the registration naming `program` (with "--minimized" when `minimized`), or removes
  /// it; removing an absent one succeeds.
  virtual Result<void> set_enabled(const std::filesystem::path& program, bool enabled,
                                   bool minimized) = 0;
};

/// Where no mechanism can be made (neither XDG_CONFIG_HOME nor HOME names a folder): never
/// registered. Turning it off succeeds, there being nothing to remove; turning it on fails
/// with the reason, so the setting is not saved as if it had taken effect.
class NoAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() const override { return false; }
  Result<void> set_enabled(const std::filesystem::path& program, bool enabled,
                           bool minimized) override;
};

/// One argument of a desktop entry's Exec key, quoted so that the launcher hands it back
/// unchanged: written as is when it holds no reserved character, else in double quotes with
/// `"`, `` ` ``, `$` and `\` escaped; every `%` doubled; then the string-value escapes (`\\`,
/// `\n`, `\t`, `\r`) on top. None for text that is not UTF-8 or holds another control
/// character.
std::optional<std::string> quote_exec_argument(std::string_view argument);

/// The desktop entry that starts `program` at login, with " --minimized" after it when
/// `minimized`; none when the path cannot be written in one (see `quote_exec_argument`).
std::optional<std::string> desktop_entry(const std::filesystem::path& program, bool minimized);

/// The launchd property list of the same registration (kept for the macOS build).
std::string launch_agent_plist(std::string_view label, const std::filesystem::path& program,
                               bool minimized);

/// Start at login on a Linux desktop: the XDG autostart file `dir`/<label>.desktop, written
/// atomically through the file view.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::filesystem::path dir, std::shared_ptr<const core::FileSystemView> fs,
               std::string label = std::string(kLabel));

  /// The folder from the environment: `XDG_CONFIG_HOME`/autostart when that is an absolute
  /// path, else `HOME`/.config/autostart; none when neither is usable.
  static std::optional<std::filesystem::path> folder_from(const core::EnvironmentSource& env);

  /// The desktop file's path.
  std::filesystem::path file() const { return dir_ / (label_ + ".desktop"); }

  /// True when the file exists and is a regular file; never an error.
  Result<bool> is_enabled() const override;
  /// Errors (Message kind): "could not make <dir>: …", "could not write <file>: …",
  /// "could not remove <file>: …", or "the program path cannot be written in a desktop entry".
  Result<void> set_enabled(const std::filesystem::path& program, bool enabled,
                           bool minimized) override;

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const core::FileSystemView> fs_;
  std::string label_;
};

/// The start-at-login mechanism of this desktop: an `XdgAutostart` when its folder is known,
/// else `NoAutostart`.
std::shared_ptr<Autostart> platform_autostart(const core::EnvironmentSource& env,
                                              std::shared_ptr<const core::FileSystemView> fs);

}  // namespace keel::gui::autostart
