#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keel/core/clock.hpp"
#include "keel/core/instance/instance_lock.hpp"
#include "keel/gui/app/dialogs.hpp"
#include "keel/gui/app/native_window.hpp"
#include "keel/gui/app/show_watcher.hpp"
#include "keel/gui/backend/backend.hpp"
#include "keel/gui/commands/ui_command.hpp"
#include "keel/gui/error/error.hpp"
#include "keel/gui/fonts/fonts.hpp"
#include "keel/gui/fonts/imgui_fonts.hpp"
#include "keel/gui/model/app_model.hpp"
#include "keel/gui/thumbs/thumbs.hpp"
#include "keel/gui/tray/tray.hpp"
#include "keel/gui/updates/updates.hpp"
#include "keel/gui/updates/waker.hpp"

namespace keel::gui::app {

/// The few facts of a snapshot the updater's quiet rule reads.
updates::TickInput tick_input(const BackendSnapshot& snapshot);

/// The window application: the frame logic and layout over a backend, the menu-bar icon, the
/// show requests of a second launch and the updater. Main thread only; other threads reach it
/// only through the shared show and quit flags and the repaint callable.
class CompanionApp {
 public:
  /// What `make` needs of the platform.
  struct Platform {
    /// Asks the window loop for a frame; safe from any thread.
    std::function<void()> repaint;
    /// The menu-bar icon, or none.
    std::unique_ptr<tray::Tray> tray;
    /// The server host, or the error text of why it could not start.
    std::function<Result<std::unique_ptr<Backend>>(std::function<void()>)> start_backend;
    std::unique_ptr<Picker> picker;
    std::function<std::unique_ptr<updates::Engine>(std::function<void()>, bool)> make_engine;
    std::optional<std::filesystem::path> data_dir;
    ShowWatcher::Spawn spawn = ShowWatcher::spawn_thread;
    /// The frame timers' clock; the system's when null. Must outlive the application.
    const core::Clock* clock = nullptr;
  };

  /// Around a given backend with placeholders (no picker, `NoEngine`, no watcher, no data
  /// folder); refreshes once. Runs without any platform service.
  static std::unique_ptr<CompanionApp> with_backend(std::unique_ptr<Backend> backend,
                                                    std::unique_ptr<tray::Tray> tray,
                                                    const core::Clock* clock = nullptr);

  /// The full start: backend (or the offline one), picker, start visibility (hidden only with
  /// a tray; shown once no host takes its icon), the show-request watcher over `lock`, the
  /// updater and its waker. `window` gets the start visibility.
  static std::unique_ptr<CompanionApp> make(Platform platform,
                                            std::optional<core::InstanceLock> lock,
                                            bool start_hidden, NativeWindow& window);

  ~CompanionApp();
  CompanionApp(const CompanionApp&) = delete;
  CompanionApp& operator=(const CompanionApp&) = delete;

  /// State changes of one frame, before drawing. `fonts` may be null (no toolkit). Returns
  /// whether the model took a new snapshot or the window's state changed, so a frame is due.
  bool logic(NativeWindow& window, fonts::FontTarget* fonts);
  /// Something asked for a frame (the host's repaint hook, the icon, a show request): the
  /// next refresh may come as soon as `kRefreshEvery` allows, not only after `kIdleRefresh`.
  /// While the library keeps changing (being probed) the host asks all the time, and the rows
  /// are rebuilt once a second anyway: then only a command of the user's since the last
  /// refresh brings it forward.
  void frame_asked() noexcept { asked_ = true; }
  /// How long until the visible window's next refresh is due (zero when due now); the loop
  /// sleeps at most this long while nothing else happens.
  std::chrono::milliseconds until_refresh() const;
  /// Draws the frame with Dear ImGui (between NewFrame and Render): the navigation column, the
  /// status bar and the page area. `fonts` may be null (the toolkit's default font only);
  /// `thumbs` may be null (placeholders for the thumbnails); `repaint` asks for the frames
  /// that show pictures still loading.
  void ui(NativeWindow& window, const fonts::ImGuiFonts* fonts = nullptr,
          thumbs::ThumbTextures* thumbs = nullptr, std::function<void()> repaint = {});
  /// Carries out the window's own commands and passes the others to the backend, in order.
  void handle_commands(NativeWindow& window, std::vector<UiCommand> commands);

  void refresh();

  /// Another thread (a signal) asks the program to quit; handled at the next frame.
  const std::shared_ptr<std::atomic<bool>>& quit_flag() const noexcept { return quit_request_; }
  const std::shared_ptr<std::atomic<bool>>& show_flag() const noexcept { return show_; }
  /// Runs the one-time shutdown of the host now (the display is gone); at most once.
  void shut_down_now();
  /// Ends the backend (the staged shutdown, then its drop) before the rest of the application
  /// goes; only the destructor may follow. Returns why the shutdown did not end cleanly.
  std::optional<std::string> end_backend();

  bool hidden() const noexcept { return hidden_; }
  bool quitting() const noexcept { return quitting_; }
  Panel panel() const noexcept { return model_.page; }
  const model::AppModel& model() const noexcept { return model_; }
  model::AppModel& model() noexcept { return model_; }
  bool has_watcher() const noexcept { return watcher_ != nullptr; }
  bool holds_lock() const noexcept { return lock_ != nullptr; }
  bool has_tray() const noexcept { return tray_ != nullptr; }
  /// Whether a status-icon host shows the icon now.
  bool tray_shown() const {
    return tray_ != nullptr && tray_->presence() == tray::TrayPresence::Shown;
  }

  /// The shortest time between refreshes while visible, when something asked for a frame.
  static constexpr std::chrono::milliseconds kRefreshEvery{250};
  /// The longest time between refreshes while visible: what changes without waking the window
  /// (connection counters, ages, countdowns, the log tail) shows within this.
  static constexpr std::chrono::milliseconds kIdleRefresh{1000};
  static constexpr std::chrono::milliseconds kSizeFixEvery{5000};

 private:
  CompanionApp(std::unique_ptr<Backend> backend, std::unique_ptr<tray::Tray> tray,
               const core::Clock& clock);

  void show_window(NativeWindow& window);
  void copy_update_view();
  void restart_for_update();
  void size_guard(NativeWindow& window);
  bool refresh_due(std::int64_t now_ms) const;
  // Whether an asked refresh may come after `kRefreshEvery` rather than `kIdleRefresh`.
  bool quick_refresh() const;

  // Released in this order: the view, the backend (its drop runs the staged shutdown), the
  // picker, the tray, the watcher, the updater; the instance lock last of all.
  std::shared_ptr<const core::InstanceLock> lock_;
  std::unique_ptr<updates::Waker> waker_;
  std::unique_ptr<updates::Updates> updates_;
  std::unique_ptr<ShowWatcher> watcher_;
  std::unique_ptr<tray::Tray> tray_;
  std::unique_ptr<Picker> picker_;
  std::unique_ptr<Backend> backend_;
  model::AppModel model_;

  const core::Clock& clock_;
  std::shared_ptr<std::atomic<bool>> show_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> quit_request_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::filesystem::path> data_dir_;
  fonts::WindowFonts fonts_;
  bool quitting_ = false;
  bool hidden_ = false;
  bool asked_ = false;
  bool commanded_ = false;
  std::atomic<bool> shut_down_{false};
  std::optional<core::Theme> applied_theme_;
  std::optional<bool> applied_auto_update_;
  std::optional<std::int64_t> last_refresh_ms_;
  std::optional<std::int64_t> last_size_fix_ms_;
};

}  // namespace keel::gui::app
