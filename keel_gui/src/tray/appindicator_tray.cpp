#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "keel/core/fsview/os_file_system.hpp"
#include "keel/core/log.hpp"
#include "keel/gui/tray/open_tray.hpp"

namespace keel::gui::tray {

std::string_view tray_error_text(TrayError error) noexcept {
  switch (error) {
    case TrayError::NoDisplay:
      return "no display for the tray icon";
    case TrayError::NoSessionBus:
      return "no session bus for the tray icon";
    case TrayError::TimedOut:
      return "the desktop did not answer the tray icon in time";
    case TrayError::AlreadyOpen:
      return "the tray icon is open already";
    case TrayError::Failed:
      return "the tray icon could not be made";
  }
  return "the tray icon could not be made";
}

namespace {

namespace fs = std::filesystem;

constexpr const char* kIndicatorId = "vorelan-server";
constexpr const char* kIconName = "vorelan-server-tray";
constexpr int kIconSize = 32;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Where the indicator library exports the icon: its fixed prefix and the id with every
// character other than a letter or digit made '_'.
std::string item_path() {
  std::string id = kIndicatorId;
  for (char& c : id) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return "/org/ayatana/NotificationItem/" + id;
}

std::atomic<bool> g_open{false};

// The icon: a filled disc with a lighter ring, 32 x 32 RGBA.
std::array<guint8, kIconSize * kIconSize * 4> icon_pixels() {
  std::array<guint8, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double dx = x + 0.5 - kIconSize / 2.0;
      const double dy = y + 0.5 - kIconSize / 2.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      auto* p = &px[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (r > 15.0) continue;
      const bool ring = r > 11.0 && r <= 13.0;
      p[0] = ring ? 0xE8 : 0x4C;
      p[1] = ring ? 0xEC : 0x7D;
      p[2] = ring ? 0xF4 : 0xF0;
      p[3] = 0xFF;
    }
  }
  return px;
}

// The desktop reads the icon from a file; a failure is the tray's failure.
bool write_icon(const fs::path& dir) {
  static const auto pixels = icon_pixels();
  core::OsFileSystem os;
  if (!os.create_dir_all(dir)) return false;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                               kIconSize * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return false;
  const auto written =
      os.write_atomic(dir / (std::string(kIconName) + ".png"),
                      {reinterpret_cast<const std::uint8_t*>(png), static_cast<std::size_t>(size)});
  g_free(png);
  return written.has_value();
}

// Without an address and without the usual socket GIO would try to launch a bus of its own.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  return fs::is_socket(fs::path(runtime) / "bus", ec);
}

class AppIndicatorTray final : public Tray {
 public:
  explicit AppIndicatorTray(TrayOptions options) : options_(std::move(options)) {}

  ~AppIndicatorTray() override {
    if (thread_.joinable()) {
      if (loop_running_) invoke([this] { stop_loop(); });
      thread_.join();
    }
    g_open.store(false);
  }

  // Starts the thread and waits until the icon is taken, refused or out of time. A desktop
  // that does not answer at all (a hung session bus) is given up on after `limit`: the thread
  // is left to end on its own and frees the tray then; the caller must not free it.
  tl::expected<void, TrayError> start(std::chrono::milliseconds limit) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return tl::unexpected(TrayError::Failed);
    }
    std::unique_lock lock(start_mutex_);
    if (!start_cv_.wait_for(lock, limit, [this] { return start_state_ != StartState::Waiting; })) {
      // Detached under the lock: the thread frees the tray only after it saw the mark.
      start_state_ = StartState::Abandoned;
      thread_.detach();
      return tl::unexpected(TrayError::TimedOut);
    }
    const auto result = start_result_;
    lock.unlock();
    if (!result) thread_.join();
    return result;
  }

  void set_paused(bool paused) override {
    const auto tooltip = menu_.set_paused(paused);
    if (!tooltip) return;
    invoke([this, paused, tip = std::string(*tooltip)] {
      // Setting the mark activates the item; that is not the user's click.
      g_signal_handler_block(pause_, pause_handler_);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(pause_), paused);
      g_signal_handler_unblock(pause_, pause_handler_);
      checked_.store(paused);
      app_indicator_set_title(indicator_, tip.c_str());
    });
  }

  void set_update(const std::optional<std::string>& version) override {
    auto change = menu_.set_update(version);
    if (change.kind == UpdateItemChange::Kind::None) return;
    invoke([this, change = std::move(change)] {
      using Kind = UpdateItemChange::Kind;
      if (change.kind != Kind::Remove)
        gtk_menu_item_set_label(GTK_MENU_ITEM(update_), change.label.c_str());
      if (change.kind == Kind::Append && !update_in_menu_) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget_), update_);
        gtk_widget_show(update_);
        update_in_menu_ = true;
      } else if (change.kind == Kind::Remove && update_in_menu_) {
        // The item stays referenced by us, so it survives being taken out.
        gtk_container_remove(GTK_CONTAINER(menu_widget_), update_);
        update_in_menu_ = false;
      } else if (change.kind != Kind::Rename) {
        KEEL_DEBUG("could not change the tray's update item error={}",
                   update_in_menu_ ? "already in the menu" : "not in the menu");
      }
    });
  }

  std::vector<TrayAction> drain() override {
    std::lock_guard lock(actions_mutex_);
    return std::exchange(actions_, {});
  }

  bool pause_checked() const override { return checked_.load(); }
  TrayPresence presence() const override { return presence_.load(); }

 private:
  struct Click {
    AppIndicatorTray* tray;
    std::string_view id;
  };

  // Runs `fn` on the tray's thread, in the order of the calls.
  template <typename F>
  void invoke(F fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // Tells the opener how the start went; false when it gave up waiting.
  bool report(tl::expected<void, TrayError> result) {
    std::lock_guard lock(start_mutex_);
    if (start_state_ == StartState::Abandoned) return false;
    if (start_state_ == StartState::Waiting) {
      start_state_ = StartState::Reported;
      start_result_ = result;
      start_cv_.notify_all();
    }
    return true;
  }

  bool abandoned() {
    std::lock_guard lock(start_mutex_);
    return start_state_ == StartState::Abandoned;
  }

  void stop_loop() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "tray");
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
      if (!report(tl::unexpected(TrayError::Failed))) delete this;
      return;
    }
    if (auto built = build(); !built) {
      tear_down();
      g_main_context_release(context);
      if (!report(tl::unexpected(built.error()))) delete this;
      return;
    }
    loop_ = g_main_loop_new(context, FALSE);
    // Set first: a stop asked for once the opener has the tray is queued for the loop.
    loop_running_ = true;
    // Made: the opener goes on without waiting for a host to take the icon.
    if (!report({})) {
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      tear_down();
      g_main_context_release(context);
      delete this;
      return;
    }
    arm_watcher_timer(options_.watcher_wait);
    g_main_loop_run(loop_);
    if (timer_ != 0) g_source_remove(timer_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    tear_down();
    g_main_context_release(context);
    if (abandoned()) delete this;
  }

  // Without a status-icon host the icon counts as absent after the watcher wait; it stays
  // ready for a host that starts later. A host that is there but slow to take the icon (a
  // loaded machine) gets most of the answer wait too.
  void arm_watcher_timer(std::chrono::milliseconds wait) {
    timer_ = g_timeout_add(
        static_cast<guint>(wait.count()),
        [](gpointer self) -> gboolean {
          auto* tray = static_cast<AppIndicatorTray*>(self);
          tray->timer_ = 0;
          if (tray->connected_) return G_SOURCE_REMOVE;
          if (!tray->extended_ && tray->watcher_present()) {
            tray->extended_ = true;
            tray->register_with_watcher();
            tray->arm_watcher_timer(tray->options_.answer_wait * 3 / 4);
            return G_SOURCE_REMOVE;
          }
          KEEL_INFO("no status icon host took the tray icon yet; it joins one that starts later");
          tray->set_presence(TrayPresence::Absent);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void set_presence(TrayPresence presence) {
    if (presence_.exchange(presence) != presence && options_.wake) options_.wake();
  }

  // The indicator library can miss a host that is there already when the icon is made: its
  // name watch may report the host before its own bus connection is set, and then it never
  // registers and never asks again. Telling the host of the icon ourselves covers that; a host
  // that has the icon already takes the second registration as the same item.
  void register_with_watcher() {
    register_cancel_ = g_cancellable_new();
    const auto path = item_path();
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(options_.answer_wait.count()), register_cancel_,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            // Cancelled only by the teardown, when the tray may be going: leave it alone.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
              KEEL_DEBUG("the status icon host did not take the tray icon error={}",
                         error->message);
            }
            g_error_free(error);
            return;
          }
          g_variant_unref(reply);
          auto* tray = static_cast<AppIndicatorTray*>(self);
          if (!tray->connected_) {
            tray->connected_ = true;
            tray->set_presence(TrayPresence::Shown);
          }
        },
        this);
  }

  // Whether some program owns the watcher's name on the session bus.
  bool watcher_present() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
  }

  tl::expected<void, TrayError> build() {
    if (!session_bus_named()) return tl::unexpected(TrayError::NoSessionBus);
    if (!gtk_init_check(nullptr, nullptr)) return tl::unexpected(TrayError::NoDisplay);
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus_ == nullptr) {
      KEEL_DEBUG("no session bus for the tray error={}", error->message);
      g_error_free(error);
      return tl::unexpected(TrayError::NoSessionBus);
    }
    // Losing the desktop's bus must not end the program behind the window's back.
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    if (!write_icon(options_.icon_dir)) return tl::unexpected(TrayError::Failed);

    show_ = item(gtk_menu_item_new_with_label(kShowWindowItem.data()), kShowWindowItem);
    pause_ = item(gtk_check_menu_item_new_with_label(kPauseItem.data()), kPauseItem);
    pause_handler_ = last_handler_;
    quit_ = item(gtk_menu_item_new_with_label(kQuitItem.data()), kQuitItem);
    update_ = item(gtk_menu_item_new_with_label(kUpdateItem.data()), kUpdateItem);
    menu_widget_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    for (GtkWidget* w : {show_, pause_, quit_}) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_widget_), w);
      gtk_widget_show(w);
    }

    indicator_ = app_indicator_new_with_path(kIndicatorId, kIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             options_.icon_dir.c_str());
    if (indicator_ == nullptr) return tl::unexpected(TrayError::Failed);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       auto* tray = static_cast<AppIndicatorTray*>(self);
                       if (connected && !tray->connected_) {
                         tray->connected_ = true;
                         tray->set_presence(TrayPresence::Shown);
                       } else if (!connected && tray->connected_ && !tray->closing_) {
                         tray->connected_ = false;
                         KEEL_INFO("the status icon host went away; the tray icon is hidden");
                         tray->set_presence(TrayPresence::Absent);
                       }
                     }),
                     this);
    app_indicator_set_title(indicator_, kTooltip.data());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_widget_));
    // A middle click on the icon brings the window back.
    app_indicator_set_secondary_activate_target(indicator_, show_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  GtkWidget* item(GtkWidget* widget, std::string_view id) {
    g_object_ref_sink(widget);
    clicks_.push_back(std::make_unique<Click>(Click{this, id}));
    last_handler_ =
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                           auto* click = static_cast<Click*>(data);
                           click->tray->clicked(w, click->id);
                         }),
                         clicks_.back().get());
    return widget;
  }

  void clicked(GtkMenuItem* widget, std::string_view id) {
    bool checked = checked_.load();
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
      checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      checked_.store(checked);
    }
    const auto action = action_for(id, checked);
    if (!action) return;
    {
      std::lock_guard lock(actions_mutex_);
      actions_.push_back(*action);
    }
    if (options_.wake) options_.wake();
  }

  void tear_down() {
    closing_ = true;
    if (register_cancel_ != nullptr) g_cancellable_cancel(register_cancel_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_widget_ != nullptr) {
      gtk_widget_destroy(menu_widget_);
      g_object_unref(menu_widget_);
    }
    for (GtkWidget* w : {show_, pause_, quit_, update_}) {
      if (w != nullptr) g_object_unref(w);
    }
    // Drain what the teardown queued, then let go of the display and the bus.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (register_cancel_ != nullptr) g_object_unref(register_cancel_);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    // The session bus connection is kept for the life of the process: the indicator library
    // holds on to the shared connection beyond its objects, and a second icon in the same
    // process would otherwise meet a freed one.
    bus_ = nullptr;
  }

  TrayOptions options_;
  MenuState menu_;  // the caller's view of what is shown
  std::mutex actions_mutex_;
  std::vector<TrayAction> actions_;
  std::atomic<bool> checked_{false};
  std::atomic<TrayPresence> presence_{TrayPresence::Waiting};
  enum class StartState { Waiting, Reported, Abandoned };
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  StartState start_state_ = StartState::Waiting;
  tl::expected<void, TrayError> start_result_;
  std::atomic<bool> loop_running_{false};
  std::thread thread_;

  // The tray thread's own.
  GMainLoop* loop_ = nullptr;
  guint timer_ = 0;
  GDBusConnection* bus_ = nullptr;
  GCancellable* register_cancel_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_widget_ = nullptr;
  GtkWidget* show_ = nullptr;
  GtkWidget* pause_ = nullptr;
  GtkWidget* quit_ = nullptr;
  GtkWidget* update_ = nullptr;
  gulong pause_handler_ = 0;
  gulong last_handler_ = 0;
  bool update_in_menu_ = false;
  bool connected_ = false;
  bool extended_ = false;
  bool closing_ = false;
  std::vector<std::unique_ptr<Click>> clicks_;
};

}  // namespace

tl::expected<std::unique_ptr<Tray>, TrayError> open_tray(TrayOptions options) {
  if (g_open.exchange(true)) return tl::unexpected(TrayError::AlreadyOpen);
  const auto limit = options.answer_wait;
  auto tray = std::make_unique<AppIndicatorTray>(std::move(options));
  if (auto started = tray->start(limit); !started) {
    if (started.error() == TrayError::TimedOut) {
      KEEL_WARN("the desktop did not answer the tray icon in time");
      tray.release();  // its thread frees it when it ends
    }
    return tl::unexpected(started.error());
  }
  return tray;
}

}  // namespace keel::gui::tray
