/*
 * Works out what follow-up work a settings change calls for, by comparing the old and new records
 * and setting a flag for each kind of work. Paths are compared component by component, so writing
 * the same path with extra slashes sets nothing. The code only compares; it applies no setting and
 * does not touch the file system.
 */
#include "keel/core/controller/effects.hpp"

#include <string_view>

namespace keel::core::settings::effects {

namespace {

// The next component of `rest` (consumed), skipping separators and "." components, except a
// "." at the very start of a relative path. Empty when none is left.
std::string_view next_component(std::string_view& rest, bool& at_start) {
  for (;;) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return {};
    const auto end = rest.find('/');
    const std::string_view comp = rest.substr(0, end);
    // rest keeps its leading slash, which the next call skips. With no slash left, this was the
    // last component.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const bool first = at_start;
    at_start = false;
    // Thus "a/./b" equals "a/b", while "./a" keeps its dot and differs from "a".
    if (comp == "." && !first) continue;
    return comp;
  }
}

bool same_optional_path(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_path(*a, *b);
}

// Order counts: the same folders listed in another order are a difference.
bool same_folders(const std::vector<LibraryFolder>& a, const std::vector<LibraryFolder>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].enabled != b[i].enabled || !same_path(a[i].path, b[i].path)) return false;
  }
  return true;
}

}  // namespace

// Compares text only: links and ".." are not resolved, so "a/../b" differs from "b". Repeated and
// trailing slashes do not count, so "/x//y/" equals "/x/y". An absolute path never equals a
// relative one.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::string_view ra = a.native();
  std::string_view rb = b.native();
  if (ra == rb) return true;
  const bool root_a = !ra.empty() && ra.front() == '/';
  const bool root_b = !rb.empty() && rb.front() == '/';
  if (root_a != root_b) return false;
  // A "." right after the root is no leading component.
  bool start_a = !root_a;
  bool start_b = !root_b;
  for (;;) {
    const std::string_view ca = next_component(ra, start_a);
    const std::string_view cb = next_component(rb, start_b);
    if (ca != cb) return false;
    // The two components are equal here, so an empty one means both paths ended together.
    if (ca.empty()) return true;
  }
}

// A flag added to Effects must be added here too, or a change that sets it alone looks like no
// change.
bool Effects::any() const noexcept {
  return rebind_listeners || port_changed || readvertise || rewatch_folders ||
         title_rules_changed || library_options_changed || reconfigure_jobs || retune_transport ||
         update_autostart;
}

Effects diff(const Settings& o, const Settings& n) {
  Effects e;
  const bool port = o.network.port != n.network.port;
  const bool send_buffer = o.transport.tcp_send_buffer_kib != n.transport.tcp_send_buffer_kib;
  // A new send buffer size alone sets this flag, but neither port_changed nor readvertise.
  e.rebind_listeners = port || send_buffer;
  e.port_changed = port;
  e.readvertise = port || o.network.device_name != n.network.device_name ||
                  o.network.advertise_bonjour != n.network.advertise_bonjour;
  e.rewatch_folders = !same_folders(o.folders, n.folders) ||
                      o.library.watch_mode != n.library.watch_mode ||
                      o.library.poll_interval_seconds != n.library.poll_interval_seconds ||
                      o.library.full_rescan_minutes != n.library.full_rescan_minutes;
  e.title_rules_changed =
      o.library.strip_site_prefix != n.library.strip_site_prefix ||
      o.library.hide_short_clips_under_sec != n.library.hide_short_clips_under_sec;
  e.library_options_changed = o.library.settle_seconds != n.library.settle_seconds ||
                              o.serving.transcode_audio != n.serving.transcode_audio ||
                              o.serving.patched_serving != n.serving.patched_serving;
  e.reconfigure_jobs = o.jobs != n.jobs ||
                       !same_optional_path(o.tools.ffmpeg_path, n.tools.ffmpeg_path) ||
                       !same_optional_path(o.tools.ffprobe_path, n.tools.ffprobe_path);
  // A new port or send buffer already asks for a rebind, which rules this flag out. It is left for
  // a tcp_nodelay change while both of those stay the same.
  e.retune_transport =
      (o.transport.tcp_nodelay != n.transport.tcp_nodelay || send_buffer) && !e.rebind_listeners;
  // start_minimized matters only while autostart is on in both records; with autostart off in
  // both, a new value sets nothing here.
  e.update_autostart =
      o.app.autostart != n.app.autostart ||
      (o.app.autostart && n.app.autostart && o.app.start_minimized != n.app.start_minimized);
  return e;
}

}  // namespace keel::core::settings::effects
