#include "keel/core/settings/settings.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "keel/core/text.hpp"

namespace keel::core {
namespace {

constexpr std::array<std::string_view, 2> kWatchModeTexts = {"auto", "polling_only"};
constexpr std::array<std::string_view, 2> kWatchModeNames = {"Auto", "PollingOnly"};
constexpr std::array<std::string_view, 3> kThemeTexts = {"system", "light", "dark"};
constexpr std::array<std::string_view, 3> kThemeNames = {"System", "Light", "Dark"};

tl::expected<WatchMode, std::string> get_watch_mode(const json::Value& v) {
  auto i = json::get_enum(v, kWatchModeTexts);
  if (!i) return tl::make_unexpected(std::move(i.error()));
  return static_cast<WatchMode>(*i);
}

tl::expected<Theme, std::string> get_theme(const json::Value& v) {
  auto i = json::get_enum(v, kThemeTexts);
  if (!i) return tl::make_unexpected(std::move(i.error()));
  return static_cast<Theme>(*i);
}

tl::expected<std::filesystem::path, std::string> get_fs_path(const json::Value& v) {
  auto s = json::get_path(v);
  if (!s) return tl::make_unexpected(std::move(s.error()));
  return std::filesystem::path(std::move(*s));
}

json::Value path_value(const std::filesystem::path& p) { return json::Value(p.native()); }

json::Value optional_path(const std::optional<std::filesystem::path>& p) {
  return p ? path_value(*p) : json::Value(nullptr);
}

// Reads a record whose fields all have defaults (every section but the folder).
template <class T, class Bind>
tl::expected<T, std::string> read_record(const json::Value& v, std::string type_name, Bind bind) {
  T out{};
  json::ObjectReader reader(std::move(type_name));
  bind(reader, out);
  if (auto r = reader.read(v); !r) return tl::make_unexpected(std::move(r.error()));
  return out;
}

// The diagnostic form: `Name { a: 1, b: "x" }`.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) { out_ += " { "; }
  DebugStruct& field(std::string_view name, const std::string& value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  DebugStruct& field(std::string_view name, bool v) {
    return field(name, std::string(v ? "true" : "false"));
  }
  DebugStruct& field(std::string_view name, std::int64_t v) {
    return field(name, std::to_string(v));
  }
  DebugStruct& field(std::string_view name, std::uint32_t v) {
    return field(name, std::to_string(v));
  }
  DebugStruct& field(std::string_view name, std::int32_t v) {
    return field(name, std::to_string(v));
  }
  DebugStruct& field(std::string_view name, std::uint16_t v) {
    return field(name, std::to_string(v));
  }
  std::string finish() { return std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string debug_path(const std::filesystem::path& p) {
  return json::debug_quote(text::to_valid_utf8(p.native()));
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

Error invalid(std::string message) { return Error::invalid_settings(std::move(message)); }

Result<void> check_range(std::string_view subject, std::uint32_t value, std::uint32_t lo,
                         std::uint32_t hi) {
  if (value >= lo && value <= hi) return {};
  return tl::make_unexpected(
      invalid(fmt::format("{}: {} is outside {}..={}", subject, value, lo, hi)));
}

bool device_name_ok(const std::string& name) {
  const std::u32string chars = text::decode_utf8_lossy(name);
  if (chars.size() >= 64 || text::is_blank(name)) return false;
  for (char32_t c : chars) {
    if (text::is_control(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view watch_mode_text(WatchMode m) {
  return kWatchModeTexts[static_cast<std::size_t>(m)];
}
std::string_view theme_text(Theme t) { return kThemeTexts[static_cast<std::size_t>(t)]; }

std::string folder_path_text(const std::filesystem::path& path) {
  return text::to_valid_utf8(path.native());
}

std::string folder_key(const std::filesystem::path& path) {
  std::string key = folder_path_text(path);
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

// ---------------------------------------------------------------------------------------------

json::Value LibraryFolder::to_json() const {
  json::Value v = json::Value::object();
  v["path"] = path_value(path);
  v["enabled"] = enabled;
  return v;
}

tl::expected<LibraryFolder, std::string> LibraryFolder::from_json(const json::Value& v) {
  LibraryFolder out;
  auto r = json::ObjectReader("LibraryFolder")
               .required("path", json::into(out.path, get_fs_path))
               .required("enabled", json::into(out.enabled, json::get_bool))
               .read(v);
  if (!r) return tl::make_unexpected(std::move(r.error()));
  return out;
}

std::string LibraryFolder::debug() const {
  return DebugStruct("LibraryFolder")
      .field("path", debug_path(path))
      .field("enabled", enabled)
      .finish();
}

json::Value LibrarySettings::to_json() const {
  json::Value v = json::Value::object();
  v["strip_site_prefix"] = strip_site_prefix;
  v["hide_short_clips_under_sec"] = hide_short_clips_under_sec;
  v["settle_seconds"] = settle_seconds;
  v["watch_mode"] = std::string(watch_mode_text(watch_mode));
  v["poll_interval_seconds"] = poll_interval_seconds;
  v["full_rescan_minutes"] = full_rescan_minutes;
  v["show_on_tvs"] = show_on_tvs;
  v["online_show_details"] = online_show_details;
  return v;
}

tl::expected<LibrarySettings, std::string> LibrarySettings::from_json(const json::Value& v) {
  return read_record<LibrarySettings>(v, "LibrarySettings", [](json::ObjectReader& r, auto& s) {
    r.optional("strip_site_prefix", json::into(s.strip_site_prefix, json::get_bool))
        .optional("hide_short_clips_under_sec",
                  json::into(s.hide_short_clips_under_sec, json::get_u32))
        .optional("settle_seconds", json::into(s.settle_seconds, json::get_u32))
        .optional("watch_mode", json::into(s.watch_mode, get_watch_mode))
        .optional("poll_interval_seconds", json::into(s.poll_interval_seconds, json::get_u32))
        .optional("full_rescan_minutes", json::into(s.full_rescan_minutes, json::get_u32))
        .optional("show_on_tvs", json::into(s.show_on_tvs, json::get_bool))
        .optional("online_show_details", json::into(s.online_show_details, json::get_bool));
  });
}

std::string LibrarySettings::debug() const {
  return DebugStruct("LibrarySettings")
      .field("strip_site_prefix", strip_site_prefix)
      .field("hide_short_clips_under_sec", hide_short_clips_under_sec)
      .field("settle_seconds", settle_seconds)
      .field("watch_mode", std::string(kWatchModeNames[static_cast<std::size_t>(watch_mode)]))
      .field("poll_interval_seconds", poll_interval_seconds)
      .field("full_rescan_minutes", full_rescan_minutes)
      .field("show_on_tvs", show_on_tvs)
      .field("online_show_details", online_show_details)
      .finish();
}

json::Value NetworkSettings::to_json() const {
  json::Value v = json::Value::object();
  v["port"] = port;
  v["advertise_bonjour"] = advertise_bonjour;
  v["device_name"] = json::or_null(device_name);
  v["remote_access"] = remote_access;
  return v;
}

tl::expected<NetworkSettings, std::string> NetworkSettings::from_json(const json::Value& v) {
  return read_record<NetworkSettings>(v, "NetworkSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("port", json::into(s.port, json::get_u16))
        .optional("advertise_bonjour", json::into(s.advertise_bonjour, json::get_bool))
        .optional("device_name", json::into_optional(s.device_name, json::get_string))
        .optional("remote_access", json::into(s.remote_access, json::get_bool));
  });
}

std::string NetworkSettings::debug() const {
  return DebugStruct("NetworkSettings")
      .field("port", port)
      .field("advertise_bonjour", advertise_bonjour)
      .field("device_name",
             debug_optional(device_name, [](const std::string& s) { return json::debug_quote(s); }))
      .field("remote_access", remote_access)
      .finish();
}

json::Value TransportSettings::to_json() const {
  json::Value v = json::Value::object();
  v["tcp_send_buffer_kib"] = json::or_null(tcp_send_buffer_kib);
  v["tcp_nodelay"] = tcp_nodelay;
  return v;
}

tl::expected<TransportSettings, std::string> TransportSettings::from_json(const json::Value& v) {
  return read_record<TransportSettings>(v, "TransportSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("tcp_send_buffer_kib", json::into_optional(s.tcp_send_buffer_kib, json::get_u32))
        .optional("tcp_nodelay", json::into(s.tcp_nodelay, json::get_bool));
  });
}

std::string TransportSettings::debug() const {
  return DebugStruct("TransportSettings")
      .field("tcp_send_buffer_kib",
             debug_optional(tcp_send_buffer_kib, [](std::uint32_t n) { return std::to_string(n); }))
      .field("tcp_nodelay", tcp_nodelay)
      .finish();
}

json::Value ServingSettings::to_json() const {
  json::Value v = json::Value::object();
  v["transcode_audio"] = transcode_audio;
  v["patched_serving"] = patched_serving;
  return v;
}

tl::expected<ServingSettings, std::string> ServingSettings::from_json(const json::Value& v) {
  return read_record<ServingSettings>(v, "ServingSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("transcode_audio", json::into(s.transcode_audio, json::get_bool))
        .optional("patched_serving", json::into(s.patched_serving, json::get_bool));
  });
}

std::string ServingSettings::debug() const {
  return DebugStruct("ServingSettings")
      .field("transcode_audio", transcode_audio)
      .field("patched_serving", patched_serving)
      .finish();
}

json::Value ToolSettings::to_json() const {
  json::Value v = json::Value::object();
  v["ffmpeg_path"] = optional_path(ffmpeg_path);
  v["ffprobe_path"] = optional_path(ffprobe_path);
  return v;
}

tl::expected<ToolSettings, std::string> ToolSettings::from_json(const json::Value& v) {
  return read_record<ToolSettings>(v, "ToolSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("ffmpeg_path", json::into_optional(s.ffmpeg_path, get_fs_path))
        .optional("ffprobe_path", json::into_optional(s.ffprobe_path, get_fs_path));
  });
}

std::string ToolSettings::debug() const {
  return DebugStruct("ToolSettings")
      .field("ffmpeg_path", debug_optional(ffmpeg_path, debug_path))
      .field("ffprobe_path", debug_optional(ffprobe_path, debug_path))
      .finish();
}

json::Value JobSettings::to_json() const {
  json::Value v = json::Value::object();
  v["thumbnails"] = thumbnails;
  v["detect_vr_content"] = detect_vr_content;
  v["max_probe"] = max_probe;
  v["max_thumb"] = max_thumb;
  v["pause_while_streaming"] = pause_while_streaming;
  return v;
}

tl::expected<JobSettings, std::string> JobSettings::from_json(const json::Value& v) {
  return read_record<JobSettings>(v, "JobSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("thumbnails", json::into(s.thumbnails, json::get_bool))
        .optional("detect_vr_content", json::into(s.detect_vr_content, json::get_bool))
        .optional("max_probe", json::into(s.max_probe, json::get_u32))
        .optional("max_thumb", json::into(s.max_thumb, json::get_u32))
        .optional("pause_while_streaming", json::into(s.pause_while_streaming, json::get_bool));
  });
}

std::string JobSettings::debug() const {
  return DebugStruct("JobSettings")
      .field("thumbnails", thumbnails)
      .field("detect_vr_content", detect_vr_content)
      .field("max_probe", max_probe)
      .field("max_thumb", max_thumb)
      .field("pause_while_streaming", pause_while_streaming)
      .finish();
}

json::Value EnhanceSettings::to_json() const {
  json::Value v = json::Value::object();
  v["rtx_hdr"] = rtx_hdr;
  v["deepen_blacks"] = deepen_blacks;
  v["dolby_vision"] = dolby_vision;
  v["interpolate"] = interpolate;
  v["saturation"] = saturation;
  v["contrast"] = contrast;
  v["brightness"] = brightness;
  v["peak"] = peak;
  v["hue"] = hue;
  v["gamut"] = gamut;
  v["strength"] = strength;
  return v;
}

tl::expected<EnhanceSettings, std::string> EnhanceSettings::from_json(const json::Value& v) {
  return read_record<EnhanceSettings>(v, "EnhanceSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("rtx_hdr", json::into(s.rtx_hdr, json::get_bool))
        .optional("deepen_blacks", json::into(s.deepen_blacks, json::get_bool))
        .optional("dolby_vision", json::into(s.dolby_vision, json::get_bool))
        .optional("interpolate", json::into(s.interpolate, json::get_bool))
        .optional("saturation", json::into(s.saturation, json::get_i32))
        .optional("contrast", json::into(s.contrast, json::get_i32))
        .optional("brightness", json::into(s.brightness, json::get_i32))
        .optional("peak", json::into(s.peak, json::get_i32))
        .optional("hue", json::into(s.hue, json::get_i32))
        .optional("gamut", json::into(s.gamut, json::get_i32))
        .optional("strength", json::into(s.strength, json::get_i32));
  });
}

std::string EnhanceSettings::debug() const {
  return DebugStruct("EnhanceSettings")
      .field("rtx_hdr", rtx_hdr)
      .field("deepen_blacks", deepen_blacks)
      .field("dolby_vision", dolby_vision)
      .field("interpolate", interpolate)
      .field("saturation", saturation)
      .field("contrast", contrast)
      .field("brightness", brightness)
      .field("peak", peak)
      .field("hue", hue)
      .field("gamut", gamut)
      .field("strength", strength)
      .finish();
}

json::Value AppSettings::to_json() const {
  json::Value v = json::Value::object();
  v["autostart"] = autostart;
  v["start_minimized"] = start_minimized;
  v["close_to_tray"] = close_to_tray;
  v["theme"] = std::string(theme_text(theme));
  v["auto_update"] = auto_update;
  return v;
}

tl::expected<AppSettings, std::string> AppSettings::from_json(const json::Value& v) {
  return read_record<AppSettings>(v, "AppSettings", [](json::ObjectReader& r, auto& s) {
    r.optional("autostart", json::into(s.autostart, json::get_bool))
        .optional("start_minimized", json::into(s.start_minimized, json::get_bool))
        .optional("close_to_tray", json::into(s.close_to_tray, json::get_bool))
        .optional("theme", json::into(s.theme, get_theme))
        .optional("auto_update", json::into(s.auto_update, json::get_bool));
  });
}

std::string AppSettings::debug() const {
  return DebugStruct("AppSettings")
      .field("autostart", autostart)
      .field("start_minimized", start_minimized)
      .field("close_to_tray", close_to_tray)
      .field("theme", std::string(kThemeNames[static_cast<std::size_t>(theme)]))
      .field("auto_update", auto_update)
      .finish();
}

// ---------------------------------------------------------------------------------------------

Result<void> Settings::validate() const {
  if (schema != kSchema) return tl::make_unexpected(invalid("schema: unknown settings version"));

  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const auto& folder : folders) {
    const std::string path_text = folder_path_text(folder.path);
    if (text::is_blank(path_text)) return tl::make_unexpected(invalid("folders: empty path"));
    std::string key = folder_key(folder.path);
    for (const auto& earlier : keys) {
      if (earlier == key) {
        return tl::make_unexpected(invalid("folders: " + path_text + " is listed twice"));
      }
    }
    keys.push_back(std::move(key));
  }

  if (auto r = check_range("library.hide_short_clips_under_sec", library.hide_short_clips_under_sec,
                           0, 86400);
      !r) {
    return r;
  }
  if (auto r = check_range("library.settle_seconds", library.settle_seconds, 0, 3600); !r) return r;
  if (auto r = check_range("library.poll_interval_seconds", library.poll_interval_seconds, 2, 3600);
      !r) {
    return r;
  }
  if (auto r = check_range("library.full_rescan_minutes", library.full_rescan_minutes, 1, 10080);
      !r) {
    return r;
  }
  if (network.device_name && !device_name_ok(*network.device_name)) {
    return tl::make_unexpected(invalid("network.device_name: 1-63 printable characters"));
  }
  if (transport.tcp_send_buffer_kib) {
    if (auto r =
            check_range("transport.tcp_send_buffer_kib", *transport.tcp_send_buffer_kib, 64, 65536);
        !r) {
      return r;
    }
  }
  if (auto r = check_range("jobs.max_probe", jobs.max_probe, 1, 16); !r) return r;
  if (auto r = check_range("jobs.max_thumb", jobs.max_thumb, 1, 16); !r) return r;
  return {};
}

json::Value Settings::to_json() const {
  json::Value v = json::Value::object();
  v["schema"] = schema;
  json::Value list = json::Value::array();
  for (const auto& f : folders) list.push_back(f.to_json());
  v["folders"] = std::move(list);
  v["library"] = library.to_json();
  v["network"] = network.to_json();
  v["transport"] = transport.to_json();
  v["serving"] = serving.to_json();
  v["tools"] = tools.to_json();
  v["jobs"] = jobs.to_json();
  v["enhance"] = enhance.to_json();
  v["app"] = app.to_json();
  return v;
}

std::string Settings::debug() const {
  std::string list = "[";
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) list += ", ";
    list += folders[i].debug();
  }
  list += "]";
  return DebugStruct("Settings")
      .field("schema", schema)
      .field("folders", list)
      .field("library", library.debug())
      .field("network", network.debug())
      .field("transport", transport.debug())
      .field("serving", serving.debug())
      .field("tools", tools.debug())
      .field("jobs", jobs.debug())
      .field("enhance", enhance.debug())
      .field("app", app.debug())
      .finish();
}

// ---------------------------------------------------------------------------------------------

PictureLook PictureLook::from(const EnhanceSettings& e) {
  return PictureLook{e.saturation, e.contrast, e.brightness, e.peak, e.hue, e.gamut, e.strength};
}

std::string PictureLook::query(bool hdr) const {
  std::string q = fmt::format("&sat={}", saturation);
  if (hdr) q += fmt::format("&con={}&mid={}&peak={}", contrast, brightness, peak);
  q += fmt::format("&hue={}", hue);
  if (hdr) {
    if (gamut != 0) q += fmt::format("&gamut={}", gamut);
    q += fmt::format("&str={}", strength);
  }
  return q;
}

std::string PictureLook::debug() const {
  return DebugStruct("PictureLook")
      .field("saturation", saturation)
      .field("contrast", contrast)
      .field("brightness", brightness)
      .field("peak", peak)
      .field("hue", hue)
      .field("gamut", gamut)
      .field("strength", strength)
      .finish();
}

}  // namespace keel::core
