#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "keel/core/error.hpp"
#include "keel/core/json.hpp"

/// The record of settings.json. Every record writes all of its keys, in declared order, with
/// absent optional values as null (`to_json`), and reads back from an object or from an array of
/// its members in declared order (`from_json`): unknown keys are ignored, missing keys take
/// their defaults, a value of the wrong type or out of range fails the whole record with the
/// reader's message ("invalid type: null, expected struct LibrarySettings", ...). `debug()` is
/// the diagnostic form: the record's name and every member with its value.
namespace keel::core {

// The members every record below declares: `to_json`, `from_json`, `debug` and equality.
#define KEEL_SETTINGS_SECTION(T)                                       \
  json::Value to_json() const;                                         \
  static tl::expected<T, std::string> from_json(const json::Value& v); \
  std::string debug() const;                                           \
  friend bool operator==(const T&, const T&) = default

/// How the folder watcher follows changes.
enum class WatchMode { Auto, PollingOnly };
/// The window's colour theme.
enum class Theme { System, Light, Dark };

/// Wire text: "auto", "polling_only".
std::string_view watch_mode_text(WatchMode m);
/// Wire text: "system", "light", "dark".
std::string_view theme_text(Theme t);

/// One library folder. Both keys are required when read.
struct LibraryFolder {
  std::filesystem::path path;
  bool enabled = true;

  KEEL_SETTINGS_SECTION(LibraryFolder);
};

/// How folders are scanned and titles are formed.
struct LibrarySettings {
  bool strip_site_prefix = true;
  std::uint32_t hide_short_clips_under_sec = 150;  ///< seconds, 0..=86400
  std::uint32_t settle_seconds = 10;               ///< seconds, 0..=3600
  WatchMode watch_mode = WatchMode::Auto;
  std::uint32_t poll_interval_seconds = 30;  ///< seconds, 2..=3600
  std::uint32_t full_rescan_minutes = 60;    ///< minutes, 1..=10080
  bool show_on_tvs = true;
  bool online_show_details = true;

  KEEL_SETTINGS_SECTION(LibrarySettings);
};

/// Listening port, advertisement, remote access.
struct NetworkSettings {
  std::uint16_t port = 47800;
  bool advertise_bonjour = true;
  /// Advertised name instead of the default; when present 1 to 63 printable characters.
  std::optional<std::string> device_name;
  bool remote_access = false;

  KEEL_SETTINGS_SECTION(NetworkSettings);
};

/// TCP tuning of the listeners.
struct TransportSettings {
  std::optional<std::uint32_t> tcp_send_buffer_kib;  ///< KiB, when present 64..=65536
  bool tcp_nodelay = true;

  KEEL_SETTINGS_SECTION(TransportSettings);
};

/// How media bytes are served.
struct ServingSettings {
  bool transcode_audio = true;
  bool patched_serving = true;

  KEEL_SETTINGS_SECTION(ServingSettings);
};

/// Where ffmpeg and ffprobe are; a present path is used instead of searching.
struct ToolSettings {
  std::optional<std::filesystem::path> ffmpeg_path;
  std::optional<std::filesystem::path> ffprobe_path;

  KEEL_SETTINGS_SECTION(ToolSettings);
};

/// Background jobs.
struct JobSettings {
  bool thumbnails = true;
  bool detect_vr_content = true;
  std::uint32_t max_probe = 2;  ///< 1..=16
  std::uint32_t max_thumb = 2;  ///< 1..=16
  bool pause_while_streaming = true;

  KEEL_SETTINGS_SECTION(JobSettings);
};

/// Picture settings of enhanced streams; the numbers are checked in the enhancer's ranges.
struct EnhanceSettings {
  bool rtx_hdr = true;
  bool deepen_blacks = true;
  bool dolby_vision = true;
  bool interpolate = true;
  std::int32_t saturation = 100;
  std::int32_t contrast = 100;
  std::int32_t brightness = 50;
  std::int32_t peak = 1000;
  std::int32_t hue = 0;
  std::int32_t gamut = 100;
  std::int32_t strength = 100;

  KEEL_SETTINGS_SECTION(EnhanceSettings);
};

/// Behaviour of the desktop application.
struct AppSettings {
  bool autostart = false;
  bool start_minimized = false;
  bool close_to_tray = true;
  Theme theme = Theme::System;
  bool auto_update = true;

  KEEL_SETTINGS_SECTION(AppSettings);
};

/// The user settings, as kept in settings.json. A plain value; default-constructed it holds
/// every default (schema 1, no folders).
struct Settings {
  /// The only layout version this program understands.
  static constexpr std::uint32_t kSchema = 1;

  std::uint32_t schema = kSchema;
  std::vector<LibraryFolder> folders;
  LibrarySettings library;
  NetworkSettings network;
  TransportSettings transport;
  ServingSettings serving;
  ToolSettings tools;
  JobSettings jobs;
  EnhanceSettings enhance;
  AppSettings app;

  /// Every default: the record a missing settings.json yields.
  static Settings defaults() { return Settings{}; }

  /// The first failure in a fixed order, as `InvalidSettings` with the message
  /// "<dotted member>: <detail>" (for example "jobs.max_probe: 20 is outside 1..=16").
  /// Never changes the record.
  Result<void> validate() const;
  /// Puts back the default of the member a `validate` subject names ("jobs.max_probe",
  /// "schema"); false when it names no member.
  bool reset_to_default(std::string_view subject);

  /// All ten keys in order. Paths are written as their bytes; `settings_file_text` refuses paths
  /// that are not UTF-8.
  json::Value to_json() const;
  std::string debug() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

/// A folder's path as text: its bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string folder_path_text(const std::filesystem::path& path);
/// The identity of a folder path for duplicate checks: its text without trailing slashes and
/// backslashes. Linux folders are case-sensitive, so case is kept.
std::string folder_key(const std::filesystem::path& path);

/// The seven picture numbers of the enhance section, turned into the picture part of an
/// enhanced-stream query.
struct PictureLook {
  std::int32_t saturation = 100;
  std::int32_t contrast = 100;
  std::int32_t brightness = 50;
  std::int32_t peak = 1000;
  std::int32_t hue = 0;
  std::int32_t gamut = 100;
  std::int32_t strength = 100;

  static PictureLook from(const EnhanceSettings& e);
  /// "&sat=…", with hdr "&con=…&mid=…&peak=…", "&hue=…", with hdr "&gamut=…" (left out when
  /// gamut is 0) and "&str=…".
  std::string query(bool hdr) const;
  std::string debug() const;
  friend bool operator==(const PictureLook&, const PictureLook&) = default;
};

}  // namespace keel::core

#undef KEEL_SETTINGS_SECTION
