/*
 * Runs the desktop window's state: it feeds backend snapshots into the model, decides when the
 * window hides, shows or quits, and installs updates when nothing would be disturbed. `make`
 * builds the app around a backend that is never null and then swaps in the real updater. Each
 * frame `logic` handles the tray, close requests, settings and refreshes in a fixed order, and
 * `handle_commands` carries out what the panels or the tray asked for. A snapshot passes through
 * `tick_input` to the updater before the model takes it over. `end_backend` comes last, since the
 * other methods use the backend unchecked.
 */
#include "keel/gui/app/companion_app.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/log.hpp"
#include "keel/gui/tasks/system_open.hpp"
#include "keel/gui/updates/restart_marker.hpp"

namespace keel::gui::app {

namespace {

// Also the upper limit of the size that `size_guard` gives back.
constexpr Size kDefaultSize{1180.0f, 720.0f};
constexpr float kTooNarrow = 430.0f;
constexpr float kTooLow = 260.0f;

// A screen with a fresh plan is about to play: it counts as playing.
updates::quiet::PlayState play_state(server::platform::ScreenState state) {
  switch (state) {
    case server::platform::ScreenState::Paused:
      return updates::quiet::PlayState::Paused;
    case server::platform::ScreenState::Planned:
    case server::platform::ScreenState::Playing:
      return updates::quiet::PlayState::Playing;
    case server::platform::ScreenState::Stopped:
      break;
  }
  return updates::quiet::PlayState::Stopped;
}

}  // namespace

updates::TickInput tick_input(const BackendSnapshot& snapshot) {
  updates::TickInput in;
  for (const auto& s : snapshot.screens) {
    in.screens.push_back({s.name, play_state(s.state), s.at_ms});
  }
  // Passed on as it is: for a value below 1 the updater reads its own clock instead.
  in.now_ms = snapshot.taken_ms;
  in.open_streams = snapshot.server.streams_open;
  in.bytes_sent = snapshot.server.bytes_sent;
  in.benchmark_running = snapshot.busy[static_cast<std::size_t>(HostShared::Busy::Benchmark)];
  return in;
}

// Starts with an updater that does nothing and a picker that picks nothing, so neither pointer is
// null before `make` installs the real ones, or when `with_backend` is used alone.
CompanionApp::CompanionApp(std::unique_ptr<Backend> backend, std::unique_ptr<tray::Tray> tray,
                           const core::Clock& clock)
    : updates_(std::make_unique<updates::Updates>(
          std::make_unique<updates::NoEngine>("This copy doesn't update itself."), clock, false)),
      tray_(std::move(tray)),
      picker_(std::make_unique<NoPicker>()),
      backend_(std::move(backend)),
      clock_(clock) {
  // A copy without its updater reports the placeholder version.
  model_.update.running_version = "1.0.0";
  model_.tray_present = tray_shown();
  model_.desktop_settings = tasks::DesktopSettings::from_process();
}

CompanionApp::~CompanionApp() {
  // The backend's drop runs the staged shutdown; the repaint callers (tray, watcher, waker) go
  // after it, and the instance lock only once everything else has stopped.
  backend_.reset();
  picker_.reset();
  tray_.reset();
  watcher_.reset();
  waker_.reset();
  updates_.reset();
  lock_.reset();
}

std::unique_ptr<CompanionApp> CompanionApp::with_backend(std::unique_ptr<Backend> backend,
                                                         std::unique_ptr<tray::Tray> tray,
                                                         const core::Clock* clock) {
  // Static because `Updates` keeps a reference to the clock; a local default would be gone as soon
  // as this function returned.
  static const core::SystemClock system;
  std::unique_ptr<CompanionApp> app(
      new CompanionApp(std::move(backend), std::move(tray), clock ? *clock : system));
  // The first snapshot is applied here, before `make` reads the saved automatic-update setting
  // from the model.
  app->refresh();
  return app;
}

std::unique_ptr<CompanionApp> CompanionApp::make(Platform platform,
                                                 std::optional<core::InstanceLock> lock,
                                                 bool start_hidden, NativeWindow& window) {
  std::unique_ptr<Backend> backend;
  // A platform without a start function takes the same path as a failed start: the window still
  // opens, on an `OfflineBackend` carrying the error text.
  auto started = platform.start_backend
                     ? platform.start_backend(platform.repaint)
                     : Result<std::unique_ptr<Backend>>(tl::unexpect, Error::message("no host"));
  if (started) {
    backend = std::move(*started);
  } else {
    KEEL_ERROR("backend did not start err={}", started.error().text());
    backend =
        std::make_unique<OfflineBackend>("The server could not start: " + started.error().text());
  }
  auto app = with_backend(std::move(backend), std::move(platform.tray), platform.clock);
  if (platform.picker) app->picker_ = std::move(platform.picker);

  // A window that starts hidden without an icon could never be shown again.
  app->hidden_ = start_hidden && app->tray_ != nullptr;
  app->backend_->set_window_visible(!app->hidden_);
  if (app->hidden_) window.set_visible(false);

  if (lock) {
    // Shared with the watcher, so the lock is released only when both have let go; the destructor
    // therefore resets the watcher first.
    app->lock_ = std::make_shared<const core::InstanceLock>(std::move(*lock));
    app->watcher_ = ShowWatcher::start(app->lock_, app->show_, platform.repaint,
                                       std::chrono::seconds(1), platform.spawn);
  }

  // This desktop has no Dock: a second launch's show request is the way back to the window.
  KEEL_WARN("no reopen handler: a Dock click will not show a hidden window");

  const bool automatic = app->model_.settings.saved.app.auto_update;
  std::unique_ptr<updates::Engine> engine =
      platform.make_engine ? platform.make_engine(platform.repaint, automatic)
                           : updates::platform_engine(platform.repaint, automatic);
  app->updates_ = std::make_unique<updates::Updates>(std::move(engine), app->clock_, automatic);
  app->applied_auto_update_ = automatic;
  app->model_.update.running_version = std::string(updates::Updates::kCurrentVersion);
  app->waker_ = updates::spawn_waker(app->updates_->ready_flag(), platform.repaint);
  if (auto handler = app->backend_->session_handler()) {
    // The hook holds its own copy of the handler rather than a pointer to this app, so it can be
    // called without touching any member here.
    app->updates_->engine().before_restart([h = *handler] { h(SessionEvent::SessionEnding); });
  }
  app->data_dir_ = std::move(platform.data_dir);
  app->copy_update_view();
  return app;
}

void CompanionApp::refresh() {
  auto snap = backend_->snapshot();
  // The updater looks at the snapshot before `apply` moves it away. If it says to install, the
  // backend is shut down before the model is updated.
  if (updates_->tick(tick_input(snap))) restart_for_update();
  model_.apply(std::move(snap));
  copy_update_view();
  if (model_.port_changed) {
    model_.port_changed = false;
    backend_->dispatch(cmd::RunDiagnostics{});
  }
  last_refresh_ms_ = clock_.monotonic_ms();
  // Clearing both flags ends the quick pace: after this refresh the next one waits for
  // `kIdleRefresh` unless something is asked again.
  asked_ = false;
  commanded_ = false;
}

// Mirrors the updater into the model. The version and the busy reason are shown only in the
// `Ready` phase, so an older reason does not linger in another phase; a ready update with an empty
// version leaves `ready_version` unset.
void CompanionApp::copy_update_view() {
  auto& u = model_.update;
  u.state = updates_->state();
  const bool ready = u.state.phase == updates::UpdatePhase::Ready;
  u.ready_version.reset();
  if (ready && !u.state.text.empty()) u.ready_version = u.state.text;
  u.busy_reason = ready ? updates_->busy_reason() : std::nullopt;
  u.restart_requested = updates_->asked();
}

// The order matters: the marker records whether the window is hidden, then the backend shuts down,
// and only then does the engine start the install and relaunch. With a visible window the marker
// call removes a leftover one instead, so the next start is not hidden by mistake.
void CompanionApp::restart_for_update() {
  if (data_dir_) {
    core::OsFileSystem fs;
    updates::mark_restart_minimized(fs, *data_dir_, hidden_);
  }
  backend_->shut_down_for_update();
  updates_->clear_asked();
  updates_->engine().install_now();
  copy_update_view();
}

void CompanionApp::shut_down_now() {
  // The exchange lets only the first caller send the session-ending event, even when calls
  // overlap.
  if (shut_down_.exchange(true) || !backend_) return;
  if (auto handler = backend_->session_handler()) (*handler)(SessionEvent::SessionEnding);
}

// Gives the backend's shutdown failure once; a later call finds no backend and answers none. No
// refresh or command may follow, as those use `backend_` without a check.
std::optional<std::string> CompanionApp::end_backend() {
  if (!backend_) return std::nullopt;
  auto failure = backend_->finish();
  backend_.reset();
  return failure;
}

void CompanionApp::show_window(NativeWindow& window) {
  hidden_ = false;
  backend_->set_window_visible(true);
  // With no last refresh time `refresh_due` answers true, so a window shown from `logic` gets
  // fresh data in that same pass instead of what it held when it was hidden.
  last_refresh_ms_.reset();
  window.set_visible(true);
  window.restore();
  window.focus();
}

void CompanionApp::size_guard(NativeWindow& window) {
  const auto now = clock_.monotonic_ms();
  // Only an actual correction sets this time, so a window that refuses its new size is not resized
  // every frame, while a healthy one is checked each time.
  if (last_size_fix_ms_ && now - *last_size_fix_ms_ < kSizeFixEvery.count()) return;
  const auto minimized = window.minimized();
  const auto inner = window.inner_size();
  // An unknown minimized state or size counts as a reason to leave the window alone; a minimized
  // window may rightly report almost no inside.
  if (!minimized || *minimized || !inner) return;
  if (inner->width >= kTooNarrow && inner->height >= kTooLow) return;
  Size target = kDefaultSize;
  if (auto monitor = window.monitor_size(); monitor && monitor->width > 0 && monitor->height > 0) {
    // Each side is capped separately: a 1000 by 700 monitor gives 900 by 630, while 2000 by 1000
    // gives the full 1180 by 720.
    target = {std::min(monitor->width * 0.9f, kDefaultSize.width),
              std::min(monitor->height * 0.9f, kDefaultSize.height)};
  }
  KEEL_WARN(
      "the window was shown with almost no inside; giving it its size back width={} height={} "
      "target_width={} target_height={}",
      inner->width, inner->height, target.width, target.height);
  window.set_inner_size(target);
  last_size_fix_ms_ = now;
}

bool CompanionApp::refresh_due(std::int64_t now_ms) const {
  // A first table is built a step every frame; a library that keeps changing (being probed)
  // redirects its build with every snapshot, so it steps at the pace of the wakes.
  if (!last_refresh_ms_ || (model_.library.rebuilding() && model_.library.rows().empty())) {
    return true;
  }
  const std::int64_t since = now_ms - *last_refresh_ms_;
  // The idle pace applies in every case; the quick one only shortens the wait while
  // `quick_refresh` holds.
  return since >= kIdleRefresh.count() || (quick_refresh() && since >= kRefreshEvery.count());
}

// While the library is changing, a request alone does not speed up refreshes; a user command must
// have come too. Otherwise constant changes would keep the quick pace going.
bool CompanionApp::quick_refresh() const {
  return asked_ && (commanded_ || !model_.library_changing());
}

std::chrono::milliseconds CompanionApp::until_refresh() const {
  const auto now = clock_.monotonic_ms();
  if (refresh_due(now)) return std::chrono::milliseconds(0);
  const auto wait = quick_refresh() ? kRefreshEvery : kIdleRefresh;
  // `last_refresh_ms_` has a value here, since `refresh_due` answers true without one. With a last
  // refresh at 5000 and a wait of 1000, a call at 5400 gives 600.
  return std::chrono::milliseconds(
      std::max<std::int64_t>(0, *last_refresh_ms_ + wait.count() - now));
}

bool CompanionApp::logic(NativeWindow& window, fonts::FontTarget* fonts) {
  bool changed = false;
  // 1. The menu-bar icon's clicks; a quit signal counts as its Quit.
  if (tray_) {
    for (auto action : tray_->drain()) {
      changed = true;
      commanded_ = true;
      switch (action) {
        case tray::TrayAction::SetPausedOff:
        case tray::TrayAction::SetPausedOn:
          // Both pause actions send the icon's present check mark rather than the action's own
          // meaning, so several queued clicks all end on the state the icon shows.
          backend_->dispatch(cmd::PauseJobs{tray_->pause_checked()});
          break;
        case tray::TrayAction::ShowWindow:
          show_window(window);
          break;
        case tray::TrayAction::RestartToUpdate: {
          std::vector<UiCommand> commands;
          commands.emplace_back(cmd::InstallUpdate{});
          // Goes through the same path as the window's button, so a busy server still answers the
          // first click with a reason and needs a second one.
          handle_commands(window, std::move(commands));
          break;
        }
        case tray::TrayAction::Quit:
          // Set before the close request, because step 3 would otherwise turn a quit into hiding
          // the window when closing to the tray is on.
          quitting_ = true;
          window.close();
          break;
      }
    }
  }
  if (quit_request_->exchange(false)) {
    KEEL_INFO("asked to quit: shutting down");
    quitting_ = true;
    window.close();
  }
  // 2. A second launch or the desktop asked for the window; so does an icon no host shows
  // while the window is hidden behind it.
  if (tray_shown() != model_.tray_present) {
    model_.tray_present = tray_shown();
    changed = true;
  }
  const bool stranded = hidden_ && tray_ && tray_->presence() == tray::TrayPresence::Absent;
  if (show_->exchange(false) || stranded) {
    show_window(window);
    changed = true;
  }
  // 3. Closing hides the window while the icon can bring it back.
  if (window.close_requested()) {
    if (tray_shown() && model_.settings.saved.app.close_to_tray && !quitting_) {
      window.cancel_close();
      window.set_visible(false);
      hidden_ = true;
      backend_->set_window_visible(false);
    } else {
      window.close();
    }
  }
  // 4.
  if (!hidden_) size_guard(window);
  // 5. A first theme of "system" leaves the toolkit as it is.
  if (!applied_theme_ || *applied_theme_ != model_.settings.saved.app.theme) {
    if (applied_theme_ || model_.settings.saved.app.theme != core::Theme::System) {
      switch (model_.settings.saved.app.theme) {
        case core::Theme::System:
          window.set_theme(ThemePreference::FollowSystem);
          break;
        case core::Theme::Light:
          window.set_theme(ThemePreference::Light);
          break;
        case core::Theme::Dark:
          window.set_theme(ThemePreference::Dark);
          break;
      }
    }
    // Recorded even when the first "system" theme was skipped, so a later change back to "system"
    // is seen as a change and does reach the toolkit.
    applied_theme_ = model_.settings.saved.app.theme;
  }
  // 6, 7. The fonts; the style follows the mode in the toolkit layer.
  if (fonts) fonts_.frame(*fonts, model_.library.needs_east_asian_font());
  // 8.
  if (applied_auto_update_ != model_.settings.saved.app.auto_update) {
    applied_auto_update_ = model_.settings.saved.app.auto_update;
    updates_->set_automatic(model_.settings.saved.app.auto_update);
  }
  // 9. A hidden window still installs a ready update when all is quiet.
  if (hidden_ && updates_->wants_look(std::chrono::seconds(60))) {
    if (updates_->tick(tick_input(backend_->snapshot()))) restart_for_update();
  }
  // 10.
  copy_update_view();
  // Follows `copy_update_view`, so the icon offers the version of this pass, or loses the offer
  // when no update is ready.
  if (tray_) tray_->set_update(model_.update.ready_version);
  // 11, 12. A refresh is due at once while a large table is built a step per frame.
  if (hidden_) return changed;
  if (refresh_due(clock_.monotonic_ms())) {
    refresh();
    if (tray_) tray_->set_paused(model_.jobs.paused);
    changed = true;
  }
  return changed;
}

void CompanionApp::handle_commands(NativeWindow& window, std::vector<UiCommand> commands) {
  if (!commands.empty()) commanded_ = true;
  for (auto& command : commands) {
    if (const auto* show = command.get_if<cmd::ShowPanel>()) {
      model_.page = show->panel;
    } else if (command.get_if<cmd::PickFolder>()) {
      if (auto folder = picker_->pick_folder("Add a library folder")) {
        backend_->dispatch(cmd::AddFolder{*folder});
      }
    } else if (command.get_if<cmd::RevertSettings>()) {
      auto& draft = model_.settings;
      // Reverting stays in the window: the draft returns to the saved values, and an error or
      // pending confirmation about the dropped edits goes with it.
      draft.edited = draft.saved;
      draft.error.reset();
      draft.pending_confirmation.reset();
    } else if (const auto* open = command.get_if<cmd::OpenUrl>()) {
      if (auto opened = tasks::open_address(open->url, model_.desktop_settings); !opened) {
        KEEL_WARN("could not open the link error={} url={}", opened.error(), open->url);
      }
    } else if (const auto* copy = command.get_if<cmd::CopyText>()) {
      window.set_clipboard(copy->text);
    } else if (command.get_if<cmd::CheckForUpdates>()) {
      updates_->engine().check_now();
      copy_update_view();
    } else if (command.get_if<cmd::InstallUpdate>()) {
      // Judges a snapshot taken at the click, since the model's may be as old as the last refresh.
      // The view is copied even on a refusal, which brings the busy reason and the noted first
      // click to the window.
      if (updates_->restart_clicked(tick_input(backend_->snapshot()))) restart_for_update();
      copy_update_view();
    } else if (command.get_if<cmd::Quit>()) {
      quitting_ = true;
      window.close();
    } else {
      backend_->dispatch(std::move(command));
    }
  }
}

}  // namespace keel::gui::app
