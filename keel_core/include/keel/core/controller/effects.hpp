#pragma once

#include <filesystem>

#include "keel/core/settings/settings.hpp"

/// Which kinds of reaction a settings change calls for. Pure; used by the controller and by
/// every settings target to decide what to redo.
namespace keel::core::settings::effects {

struct Effects {
  /// network.port or transport.tcp_send_buffer_kib changed.
  bool rebind_listeners = false;
  /// network.port changed.
  bool port_changed = false;
  /// network.port, network.device_name or network.advertise_bonjour changed.
  bool readvertise = false;
  /// The folder list (length, or a position's enabled flag or path) or library.watch_mode,
  /// poll_interval_seconds or full_rescan_minutes changed.
  bool rewatch_folders = false;
  /// library.strip_site_prefix or library.hide_short_clips_under_sec changed.
  bool title_rules_changed = false;
  /// library.settle_seconds, serving.transcode_audio or serving.patched_serving changed.
  bool library_options_changed = false;
  /// Any member of the jobs section, or tools.ffmpeg_path or tools.ffprobe_path changed.
  bool reconfigure_jobs = false;
  /// transport.tcp_nodelay or tcp_send_buffer_kib changed and the listeners are not rebound.
  bool retune_transport = false;
  /// app.autostart changed, or it is on in both and app.start_minimized changed.
  bool update_autostart = false;

  /// True when any effect is raised.
  bool any() const noexcept;
  friend bool operator==(const Effects&, const Effects&) = default;
};

/// Compares two records member by member (old → new).
Effects diff(const Settings& old_settings, const Settings& new_settings);

/// Paths compared as paths, component by component: byte-identical paths are equal, and so are
/// paths that differ only in repeated separators, a trailing separator or "." components after
/// the first ("/a//b/./c/" equals "/a/b/c"; "./a" and "a" differ).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace keel::core::settings::effects
