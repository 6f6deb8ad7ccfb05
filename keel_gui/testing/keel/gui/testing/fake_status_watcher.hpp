#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace keel::gui::testing {

/// A status icon as a watcher saw it register: the bus name and object path to reach it.
struct RegisteredItem {
  std::string bus_name;
  std::string path;
};

/// One entry of an exported menu, read over com.canonical.dbusmenu.
struct MenuEntry {
  std::int32_t id = 0;
  std::string label;
  std::string toggle_type;  ///< "checkmark" for a check item, else empty
  std::int32_t toggle_state = 0;
  bool visible = true;
};

/// The labels of the entries a panel would show, in order.
inline std::vector<std::string> labels(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) {
    if (e.visible) out.push_back(e.label);
  }
  return out;
}

/// A small StatusNotifierWatcher on a session bus: it takes the watcher name, records every
/// item that registers, and reads and clicks their menus like a desktop panel would. Runs its
/// own connection and loop on a thread of its own. Stops (and gives up the name) when
/// destroyed.
class FakeStatusWatcher {
 public:
  /// Connects to `address` and owns the watcher name; none on failure. The first `refuse`
  /// registrations are answered with an error and not recorded, as a host that missed them.
  static std::unique_ptr<FakeStatusWatcher> start(const std::string& address, int refuse = 0);
  ~FakeStatusWatcher();
  FakeStatusWatcher(const FakeStatusWatcher&) = delete;
  FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

  /// The first item that registers within `limit`.
  std::optional<RegisteredItem> wait_for_item(std::chrono::milliseconds limit);

  /// A string property of the item (org.kde.StatusNotifierItem), or none.
  std::optional<std::string> item_string(const RegisteredItem& item, const std::string& name);
  /// The top level of the item's menu, in order; none when it cannot be read.
  std::optional<std::vector<MenuEntry>> menu(const RegisteredItem& item);
  /// Sends the "clicked" event for the menu entry `id`.
  bool click(const RegisteredItem& item, std::int32_t id);
  /// Calls the item's SecondaryActivate (a middle click on the icon).
  bool middle_click(const RegisteredItem& item);

  // Called on the watcher's thread; false when the registration is to be refused.
  bool registered(std::string bus_name, std::string path);

 private:
  FakeStatusWatcher() = default;
  std::optional<std::string> menu_path(const RegisteredItem& item);

  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  unsigned registration_ = 0;
  unsigned owner_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RegisteredItem> items_;
  int name_state_ = 0;  // 0 waiting, 1 owned, -1 refused
  int refuse_ = 0;
};

}  // namespace keel::gui::testing
