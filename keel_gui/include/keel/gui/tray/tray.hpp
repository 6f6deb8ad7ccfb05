#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keel::gui::tray {

/// What the user chose in the menu-bar icon, as the window loop receives it (one byte).
enum class TrayAction : std::uint8_t {
  /// The pause item was clicked; the value is its check mark after the click (also readable as
  /// `Tray::pause_checked`).
  SetPausedOff = 0,
  SetPausedOn = 1,
  ShowWindow = 2,
  RestartToUpdate = 4,
  Quit = 5,
};

/// The menu items, by the identifiers the click handler compares.
inline constexpr std::string_view kShowWindowItem = "Show window";
inline constexpr std::string_view kPauseItem = "Pause background work";
inline constexpr std::string_view kQuitItem = "Quit";
inline constexpr std::string_view kUpdateItem = "Restart to update";

inline constexpr std::string_view kTooltip = "Vorelan Server";
inline constexpr std::string_view kPausedTooltip = "Vorelan Server (background work paused)";

/// Whether a status-icon host shows the icon.
enum class TrayPresence : std::uint8_t {
  Waiting,  ///< no host has taken the icon yet, and the wait for one is not over
  Shown,    ///< a host shows it
  Absent,   ///< no host took it within the wait, or the host went away; one that starts later
            ///< still gets it
};

/// The menu-bar icon. Made once by the window application; every operation returns at once.
/// `set_paused` and `set_update` are called from one thread (the window's); clicks arrive on
/// the platform's thread and wait in the tray until `drain`.
class Tray {
 public:
  virtual ~Tray() = default;
  /// Shows the paused state: the check mark of the pause item and the tooltip. A value equal to
  /// the one shown changes nothing; setting it never reports a click back.
  virtual void set_paused(bool paused) = 0;
  /// Shows "Restart to install " + version after "Quit" while an update is ready; none hides it.
  virtual void set_update(const std::optional<std::string>& version) = 0;
  /// The clicks since the last call, oldest first.
  virtual std::vector<TrayAction> drain() = 0;
  /// The pause item's check mark as the user left it.
  virtual bool pause_checked() const = 0;
  /// Whether a host shows the icon now; each change wakes the window loop.
  virtual TrayPresence presence() const = 0;
};

/// The action a click on the item `id` sends; none for an item that is not ours. `checked` is
/// the pause item's check mark after the click.
std::optional<TrayAction> action_for(std::string_view id, bool checked);

/// A change of the update item's place in the menu.
struct UpdateItemChange {
  enum class Kind { None, Rename, Append, Remove } kind = Kind::None;
  /// The item's new text for Rename and Append.
  std::string label;
  friend bool operator==(const UpdateItemChange&, const UpdateItemChange&) = default;
};

/// What the menu shows, kept by the side that changes it, so a change is made only when the
/// value differs from what is shown and a failed change is not retried every frame.
class MenuState {
 public:
  /// The new tooltip when the paused state changes, else none.
  std::optional<std::string_view> set_paused(bool paused);
  /// The change of the update item; the version is recorded whatever the change's fate.
  UpdateItemChange set_update(const std::optional<std::string>& version);

  bool paused() const noexcept { return paused_; }
  const std::optional<std::string>& update() const noexcept { return update_; }

 private:
  bool paused_ = false;
  std::optional<std::string> update_;
};

}  // namespace keel::gui::tray
