/*
 * Plays the desktop's status notifier watcher on a D-Bus bus, so that a test can see a tray icon
 * register and then read and click it. start() connects, publishes the watcher object, claims its
 * bus name and runs a GLib loop on a thread of its own, where GDBus calls on_call and on_get.
 * registered() hands accepted items from that thread to wait_for_item() on the test's thread,
 * through items_, guarded by mutex_ and announced by changed_. The item found then addresses the
 * synchronous calls that read its properties, fetch its menu and send clicks over the same
 * connection.
 */
#include "keel/gui/testing/fake_status_watcher.hpp"

#include <gio/gio.h>

namespace keel::gui::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Limit for one synchronous call to the item; past it the call yields null, which the methods
// below turn into nullopt or false.
constexpr int kCallTimeoutMs = 3000;

// GDBus checks incoming calls against this XML before on_call or on_get runs, so a member added
// here needs its branch there.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
             gpointer self) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the text from params; name and path below are copies and may outlive it.
    g_variant_get(params, "(&s)", &service);
    // An item names itself by object path (reached at the caller's name) or by bus name.
    std::string name = service[0] == '/' ? sender : service;
    // "/app/Icon" sent by ":1.7" gives the name ":1.7" and that path; "org.app.Icon" gives that
    // name and the default path.
    std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    if (!static_cast<FakeStatusWatcher*>(self)->registered(name, path)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "refused by the test");
      return;
    }
    // A null value makes an empty reply. The caller gets it before the signal goes out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (name + path).c_str()), nullptr);
    return;
  }
  // What remains is RegisterStatusNotifierHost: acknowledged, with nothing recorded. Without a
  // reply the caller would wait for its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
    return g_variant_new_boolean(TRUE);
  }
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

}  // namespace

// Runs on the loop's thread. With refuse_ at 2 the first two registrations are turned down (2, 1,
// 0) and the third is stored; a refusal wakes no waiter, since items_ has not changed.
bool FakeStatusWatcher::registered(std::string bus_name, std::string path) {
  std::lock_guard lock(mutex_);
  if (refuse_ > 0) {
    --refuse_;
    return false;
  }
  items_.push_back({std::move(bus_name), std::move(path)});
  changed_.notify_all();
  return true;
}

std::unique_ptr<FakeStatusWatcher> FakeStatusWatcher::start(const std::string& address,
                                                            int refuse) {
  std::unique_ptr<FakeStatusWatcher> w(new FakeStatusWatcher);
  w->refuse_ = refuse;
  GError* error = nullptr;
  w->context_ = g_main_context_new();
  // GDBus delivers object calls and name events to the context that is the thread's default at the
  // time of registering. It must therefore be pushed before the calls below, or the callbacks
  // would not run on the loop's thread.
  g_main_context_push_thread_default(w->context_);
  w->bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (w->bus_ == nullptr) {
    g_error_free(error);
    g_main_context_pop_thread_default(w->context_);
    return nullptr;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The callbacks keep the raw pointer. Moving the unique_ptr out to the caller leaves the
  // object's address unchanged.
  w->registration_ = g_dbus_connection_register_object(w->bus_, kWatcherPath, node->interfaces[0],
                                                       &kVtable, w.get(), nullptr, nullptr);
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(node);
  w->owner_ = g_bus_own_name_on_connection(
      w->bus_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<FakeStatusWatcher*>(self);
        std::lock_guard lock(me->mutex_);
        me->name_state_ = 1;
        me->changed_.notify_all();
      },
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* me = static_cast<FakeStatusWatcher*>(self);
        std::lock_guard lock(me->mutex_);
        // Only a loss before the name was ever held counts as failure; a later loss leaves the
        // state at 1, and start() has its answer by then.
        if (me->name_state_ == 0) me->name_state_ = -1;
        me->changed_.notify_all();
      },
      w.get(), nullptr);
  g_main_context_pop_thread_default(w->context_);
  w->loop_ = g_main_loop_new(w->context_, FALSE);
  // From here on the loop's thread runs the callbacks, including the name events that start()
  // waits for below.
  w->thread_ = std::thread([me = w.get()] {
    g_main_context_push_thread_default(me->context_);
    g_main_loop_run(me->loop_);
    g_main_context_pop_thread_default(me->context_);
  });
  std::unique_lock lock(w->mutex_);
  // The wait releases the mutex, which the name callbacks need to set name_state_. The predicate
  // also covers a name event that came before the wait began.
  w->changed_.wait_for(lock, std::chrono::seconds(5), [&] { return w->name_state_ != 0; });
  // Covers both a lost name (-1) and a timeout (still 0). The lock was declared after w, so it is
  // released before w is destroyed; otherwise the destructor could join a thread that is blocked
  // on this mutex.
  if (w->name_state_ != 1) return nullptr;
  return w;
}

// Takes down a fully started watcher as well as one that start() gave up on half way, hence the
// check on each member.
FakeStatusWatcher::~FakeStatusWatcher() {
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
  if (loop_ != nullptr) {
    // The quit is passed to the loop's own context, so that it runs as one of the loop's
    // callbacks.
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
  }
  // The thread uses the loop and the context until it ends, so the join comes before they are
  // released.
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

// Returns a copy of the first item accepted and leaves it in the list: a second call gives the
// same item at once, even if others have registered since.
std::optional<RegisteredItem> FakeStatusWatcher::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

// Gives nullopt when the call fails or times out, and also when the property is neither a string
// nor an object path.
std::optional<std::string> FakeStatusWatcher::item_string(const RegisteredItem& item,
                                                          const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kItemInterface, name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  // An object path is a D-Bus type of its own, but GLib reads both with g_variant_get_string.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<std::string> FakeStatusWatcher::menu_path(const RegisteredItem& item) {
  return item_string(item, "Menu");
}

// Asks for the item's menu path first, then for the layout there, so it can block for two
// timeouts. An empty vector means a menu without entries, nullopt a failed call.
std::optional<std::vector<MenuEntry>> FakeStatusWatcher::menu(const RegisteredItem& item) {
  const auto path = menu_path(item);
  if (!path) return std::nullopt;
  // Parent 0 with depth 1 asks for the root and its direct children, so submenus are not followed;
  // the empty name list asks for all properties.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  // A layout node is (id, properties, children); index 2 is the children.
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<MenuEntry> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* boxed = nullptr;
  while ((boxed = g_variant_iter_next_value(&iter)) != nullptr) {
    // Each child is wrapped in a variant, so that box is opened before the node's fields can be
    // read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const gchar* text = nullptr;
    // A property that is missing or of another type leaves the entry's default in place. The text
    // is borrowed from props and is copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggle_type = text;
    g_variant_lookup(props, "toggle-state", "i", &entry.toggle_state);
    // GLib writes a gboolean, which is an int, so it cannot write straight into a bool.
    gboolean visible = TRUE;
    if (g_variant_lookup(props, "visible", "b", &visible)) entry.visible = visible;
    out.push_back(std::move(entry));
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// True means that the application answered the event, not that the entry's action has taken
// effect.
bool FakeStatusWatcher::click(const RegisteredItem& item, std::int32_t id) {
  const auto path = menu_path(item);
  if (!path) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// Goes to the item itself rather than to its menu, so it works without a menu path.
bool FakeStatusWatcher::middle_click(const RegisteredItem& item) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), item.path.c_str(), kItemInterface,
                                  "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace keel::gui::testing
