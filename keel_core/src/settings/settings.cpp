/*
 * Turns the settings records into JSON and diagnostic text, reads sections back and checks them,
 * all driven by one compile-time list of members per record. A Field ties a key to a member
 * pointer, and the Codec for the member's type converts the value; the record templates fold over
 * the list. Validation answers with a dotted name such as jobs.max_probe, and reset_to_default
 * accepts the same name, which lets a loader repair one member at a time. A new member needs an
 * entry in its list, or it is neither written, read nor checked.
 */
#include "keel/core/settings/settings.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <tuple>
#include <type_traits>

#include "keel/core/enum_text.hpp"
#include "keel/core/text.hpp"

namespace keel::core {

// Wire texts and the names the diagnostic form shows, in enumerator order.
template <>
struct EnumTexts<WatchMode> {
  // The position of a text has to equal the enumerator's value, because the enum codec casts the
  // index it gets from get_enum straight to the enum. Reordering one side alone would make a
  // stored text load as another mode.
  static constexpr EnumTable<WatchMode, 2> table{
      "WatchMode", {"auto", "polling_only"}, {"Auto", "PollingOnly"}};
};
template <>
struct EnumTexts<Theme> {
  static constexpr EnumTable<Theme, 3> table{
      "Theme", {"system", "light", "dark"}, {"System", "Light", "Dark"}};
};

namespace {

// How one member type is read (`get`), written (`write`) and shown in the diagnostic form
// (`show`).
template <class M>
struct Codec;

template <>
struct Codec<bool> {
  // A function pointer here, a static function in the codecs further down; either way
  // Codec<M>::get can be handed on as a callable.
  static constexpr auto get = &json::get_bool;
  static json::Value write(bool v) { return v; }
  static std::string show(bool v) { return v ? "true" : "false"; }
};

// The reader is a template argument, so each integer width names the json function made for it.
template <class M, auto Get>
struct NumberCodec {
  static constexpr auto get = Get;
  static json::Value write(M v) { return v; }
  static std::string show(M v) { return std::to_string(v); }
};
template <>
struct Codec<std::uint16_t> : NumberCodec<std::uint16_t, &json::get_u16> {};
template <>
struct Codec<std::uint32_t> : NumberCodec<std::uint32_t, &json::get_u32> {};
template <>
struct Codec<std::int32_t> : NumberCodec<std::int32_t, &json::get_i32> {};

template <>
struct Codec<std::string> {
  static constexpr auto get = &json::get_string;
  static json::Value write(const std::string& v) { return v; }
  static std::string show(const std::string& v) { return json::debug_quote(v); }
};

// Paths are written as their bytes and shown as valid UTF-8.
template <>
struct Codec<std::filesystem::path> {
  static tl::expected<std::filesystem::path, std::string> get(const json::Value& v) {
    auto s = json::get_path(v);
    if (!s) return tl::make_unexpected(std::move(s.error()));
    return std::filesystem::path(std::move(*s));
  }
  // The native bytes go in unchecked. A path that is not valid UTF-8 has to be refused before the
  // value becomes file text, which settings_file_text does.
  static json::Value write(const std::filesystem::path& p) { return json::Value(p.native()); }
  static std::string show(const std::filesystem::path& p) {
    return json::debug_quote(text::to_valid_utf8(p.native()));
  }
};

template <TextEnum E>
struct Codec<E> {
  static tl::expected<E, std::string> get(const json::Value& v) {
    auto i = json::get_enum(v, enum_table<E>().texts);
    if (!i) return tl::make_unexpected(std::move(i.error()));
    return static_cast<E>(*i);
  }
  static json::Value write(E e) { return std::string(to_text(e)); }
  static std::string show(E e) { return std::string(debug_name(e)); }
};

// Absent values are written as null and shown as None.
template <class M>
struct Codec<std::optional<M>> {
  static tl::expected<std::optional<M>, std::string> get(const json::Value& v) {
    return json::get_optional(v, Codec<M>::get);
  }
  static json::Value write(const std::optional<M>& v) {
    return v ? Codec<M>::write(*v) : json::Value(nullptr);
  }
  static std::string show(const std::optional<M>& v) {
    return v ? "Some(" + Codec<M>::show(*v) + ")" : std::string("None");
  }
};

// A nested record: a section of the settings or a folder.
template <class M>
concept Section = requires(const M& m) {
  // Recognized by its methods, not by a base class. The same concept decides whether first_problem
  // and reset_member descend into a member, so a nested type without both methods would be treated
  // as a plain value there.
  m.to_json();
  m.debug();
};

// Nested records and lists of them (the top-level record only writes and shows them).
template <Section M>
struct Codec<M> {
  // There is no get, so read_record<Settings> would not compile.
  static json::Value write(const M& m) { return m.to_json(); }
  static std::string show(const M& m) { return m.debug(); }
};

template <class M>
struct Codec<std::vector<M>> {
  static json::Value write(const std::vector<M>& list) {
    json::Value v = json::Value::array();
    for (const auto& e : list) v.push_back(Codec<M>::write(e));
    return v;
  }
  static std::string show(const std::vector<M>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += Codec<M>::show(list[i]);
    }
    return out + "]";
  }
};

// Strips the optional from a member's type, so a rule is written for the bare value: within<1, 16>
// takes a uint32_t whether the member is one or an optional of one.
template <class M>
struct Present {
  using type = M;
};
template <class M>
struct Present<std::optional<M>> {
  using type = M;
};

// What is wrong with a value (the detail of a validation message), nullopt when nothing is.
template <class V>
using Check = std::optional<std::string> (*)(const V&);

// One member of a record: its key, where it lives and the rule a present value must meet.
template <class T, class M>
struct Field {
  using Member = M;
  // Views a string literal from the lists below, so it stays valid for the whole run.
  std::string_view key;
  M T::*member;
  // Matters for reading only; writing, showing and validation treat both kinds alike.
  bool required;
  // Null means that the member has no rule of its own; a nested section can still fail on its
  // members.
  Check<typename Present<M>::type> check = nullptr;

  void write(json::Value& v, const T& s) const { v[std::string(key)] = Codec<M>::write(s.*member); }
  // Only registers a callback that will store into s, so s must stay in place until the reader has
  // run.
  void bind(json::ObjectReader& r, T& s) const {
    auto fn = json::into(s.*member, Codec<M>::get);
    if (required) {
      r.required(key, std::move(fn));
    } else {
      r.optional(key, std::move(fn));
    }
  }
  std::string show(const T& s) const { return Codec<M>::show(s.*member); }
  // An absent optional passes without the rule being asked, since there is no value to judge.
  std::optional<std::string> problem(const T& s) const {
    if (check == nullptr) return std::nullopt;
    const M& v = s.*member;
    if constexpr (std::is_same_v<M, typename Present<M>::type>) {
      return check(v);
    } else {
      return v ? check(*v) : std::nullopt;
    }
  }
  // Builds a whole default record to take one member from it, so the default is stated in the
  // struct alone and cannot drift from a second copy here.
  void reset(T& s) const { s.*member = T{}.*member; }
};

// A member that keeps its default when missing, and one that must be present.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member,
                            Check<typename Present<M>::type> check = nullptr) {
  // Going through Present keeps the check parameter out of template deduction. M comes from the
  // member pointer alone, and a function template such as within<0, 3600> can be passed by name.
  return {key, member, false, check};
}
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true};
}

// Both bounds are allowed: under within<1, 16> the value 16 passes and 17 gives "17 is outside
// 1..=16".
template <std::uint32_t Lo, std::uint32_t Hi>
std::optional<std::string> within(const std::uint32_t& v) {
  if (v >= Lo && v <= Hi) return std::nullopt;
  return fmt::format("{} is outside {}..={}", v, Lo, Hi);
}

// A Check takes exactly the member's type, so signed members need their own version; hue, for one,
// runs from -30 to 30.
template <std::int32_t Lo, std::int32_t Hi>
std::optional<std::string> within_signed(const std::int32_t& v) {
  if (v >= Lo && v <= Hi) return std::nullopt;
  return fmt::format("{} is outside {}..={}", v, Lo, Hi);
}

// Demands equality, so an older number fails too. read_settings_text lets such a file through, and
// the repair then puts the member back to its default.
std::optional<std::string> known_schema(const std::uint32_t& v) {
  if (v == Settings::kSchema) return std::nullopt;
  return "unknown settings version";
}

// Compares folder keys, so /films and /films/ count as one folder, and the message names the later
// entry as it was written. Only the text is compared; nothing on disk is looked at. An empty list
// passes.
std::optional<std::string> distinct_folders(const std::vector<LibraryFolder>& folders) {
  std::vector<std::string> keys;
  keys.reserve(folders.size());
  for (const auto& folder : folders) {
    const std::string path_text = folder_path_text(folder.path);
    if (text::is_blank(path_text)) return "empty path";
    std::string key = folder_key(folder.path);
    for (const auto& earlier : keys) {
      if (earlier == key) return path_text + " is listed twice";
    }
    keys.push_back(std::move(key));
  }
  return std::nullopt;
}

std::optional<std::string> printable_name(const std::string& name) {
  const std::u32string chars = text::decode_utf8_lossy(name);
  // Length is counted in code points, not bytes: 63 letters of two bytes each, 126 bytes in all,
  // pass, while 64 plain ASCII letters fail.
  bool ok = chars.size() < 64 && !text::is_blank(name);
  for (char32_t c : chars) ok = ok && !text::is_control(c);
  if (ok) return std::nullopt;
  return "1-63 printable characters";
}

// Every record's name and members, in declared order: the one list its JSON form, its reader,
// its diagnostic form, its validation and its per-member defaults come from.
template <class T>
struct Fields;

template <>
struct Fields<LibraryFolder> {
  using T = LibraryFolder;
  // Both keys are required: an entry that lacks one is an error from from_json, not a folder with
  // a default filled in.
  static constexpr std::string_view name = "LibraryFolder";
  static constexpr auto list = std::tuple{
      required("path", &T::path),
      required("enabled", &T::enabled),
  };
};

template <>
struct Fields<LibrarySettings> {
  using T = LibrarySettings;
  // The two intervals start above zero, unlike the other ranges: a poll_interval_seconds of 0 is a
  // problem, while a settle_seconds of 0 is legal.
  static constexpr std::string_view name = "LibrarySettings";
  static constexpr auto list = std::tuple{
      field("strip_site_prefix", &T::strip_site_prefix),
      field("hide_short_clips_under_sec", &T::hide_short_clips_under_sec, within<0, 86400>),
      field("settle_seconds", &T::settle_seconds, within<0, 3600>),
      field("watch_mode", &T::watch_mode),
      field("poll_interval_seconds", &T::poll_interval_seconds, within<2, 3600>),
      field("full_rescan_minutes", &T::full_rescan_minutes, within<1, 10080>),
      field("show_on_tvs", &T::show_on_tvs),
      field("online_show_details", &T::online_show_details),
  };
};

template <>
struct Fields<NetworkSettings> {
  using T = NetworkSettings;
  // Only device_name has a rule; for the other members, whatever their codec can read is accepted.
  static constexpr std::string_view name = "NetworkSettings";
  static constexpr auto list = std::tuple{
      field("port", &T::port),
      field("advertise_bonjour", &T::advertise_bonjour),
      field("device_name", &T::device_name, printable_name),
      field("remote_access", &T::remote_access),
  };
};

template <>
struct Fields<TransportSettings> {
  using T = TransportSettings;
  // Counted in KiB, the send buffer may run from 64 KiB to 65536 KiB, which is 64 MiB.
  static constexpr std::string_view name = "TransportSettings";
  static constexpr auto list = std::tuple{
      field("tcp_send_buffer_kib", &T::tcp_send_buffer_kib, within<64, 65536>),
      field("tcp_nodelay", &T::tcp_nodelay),
  };
};

template <>
struct Fields<ServingSettings> {
  using T = ServingSettings;
  static constexpr std::string_view name = "ServingSettings";
  static constexpr auto list = std::tuple{
      field("transcode_audio", &T::transcode_audio),
      field("patched_serving", &T::patched_serving),
  };
};

template <>
struct Fields<ToolSettings> {
  using T = ToolSettings;
  static constexpr std::string_view name = "ToolSettings";
  static constexpr auto list = std::tuple{
      field("ffmpeg_path", &T::ffmpeg_path),
      field("ffprobe_path", &T::ffprobe_path),
  };
};

template <>
struct Fields<JobSettings> {
  using T = JobSettings;
  static constexpr std::string_view name = "JobSettings";
  static constexpr auto list = std::tuple{
      field("thumbnails", &T::thumbnails),
      field("detect_vr_content", &T::detect_vr_content),
      field("max_probe", &T::max_probe, within<1, 16>),
      field("max_thumb", &T::max_thumb, within<1, 16>),
      field("pause_while_streaming", &T::pause_while_streaming),
  };
};

template <>
struct Fields<EnhanceSettings> {
  using T = EnhanceSettings;
  // A brightness of 5 yields "enhance.brightness: 5 is outside 10..=100". Only that member then
  // goes back to its default; its neighbours keep their values.
  static constexpr std::string_view name = "EnhanceSettings";
  static constexpr auto list = std::tuple{
      field("rtx_hdr", &T::rtx_hdr),
      field("deepen_blacks", &T::deepen_blacks),
      field("dolby_vision", &T::dolby_vision),
      field("interpolate", &T::interpolate),
      // The ranges the enhancer takes them in, so a hand-edited file is repaired on load
      // rather than shown and saved back as it was.
      field("saturation", &T::saturation, within_signed<0, 200>),
      field("contrast", &T::contrast, within_signed<0, 200>),
      field("brightness", &T::brightness, within_signed<10, 100>),
      field("peak", &T::peak, within_signed<400, 1400>),
      field("hue", &T::hue, within_signed<-30, 30>),
      field("gamut", &T::gamut, within_signed<0, 100>),
      field("strength", &T::strength, within_signed<0, 100>),
  };
};

template <>
struct Fields<AppSettings> {
  using T = AppSettings;
  static constexpr std::string_view name = "AppSettings";
  static constexpr auto list = std::tuple{
      field("autostart", &T::autostart),         field("start_minimized", &T::start_minimized),
      field("close_to_tray", &T::close_to_tray), field("theme", &T::theme),
      field("auto_update", &T::auto_update),
  };
};

// Not read as a whole: settings_store reads it section by section.
template <>
struct Fields<Settings> {
  using T = Settings;
  // These keys also begin the dotted names that validation reports, and settings_store reads the
  // sections by the same texts, so renaming one means changing both places. Being first, schema
  // has its problem reported ahead of the others.
  static constexpr std::string_view name = "Settings";
  static constexpr auto list = std::tuple{
      field("schema", &T::schema, known_schema),
      field("folders", &T::folders, distinct_folders),
      field("library", &T::library),
      field("network", &T::network),
      field("transport", &T::transport),
      field("serving", &T::serving),
      field("tools", &T::tools),
      field("jobs", &T::jobs),
      field("enhance", &T::enhance),
      field("app", &T::app),
  };
};

template <>
struct Fields<PictureLook> {
  using T = PictureLook;
  // No rules here: from copies the values out of EnhanceSettings, whose own list holds the ranges.
  static constexpr std::string_view name = "PictureLook";
  static constexpr auto list = std::tuple{
      field("saturation", &T::saturation),
      field("contrast", &T::contrast),
      field("brightness", &T::brightness),
      field("peak", &T::peak),
      field("hue", &T::hue),
      field("gamut", &T::gamut),
      field("strength", &T::strength),
  };
};

// All keys in declared order.
template <class T>
json::Value write_record(const T& s) {
  json::Value v = json::Value::object();
  std::apply([&](const auto&... f) { (f.write(v, s), ...); }, Fields<T>::list);
  return v;
}

// Reads into a default record, so members left out keep their defaults.
template <class T>
tl::expected<T, std::string> read_record(const json::Value& v) {
  // Binding fills nothing yet; reader.read does the converting and storing. On an error the partly
  // filled record is dropped, so the caller gets a complete record or none.
  T out{};
  json::ObjectReader reader{std::string(Fields<T>::name)};
  std::apply([&](const auto&... f) { (f.bind(reader, out), ...); }, Fields<T>::list);
  if (auto r = reader.read(v); !r) return tl::make_unexpected(std::move(r.error()));
  return out;
}

// The diagnostic form: `Name { a: 1, b: "x" }`.
template <class T>
std::string debug_record(const T& s) {
  std::string out = std::string(Fields<T>::name) + " {";
  // Becomes ", " after the first member, so a space follows the brace and commas stand only
  // between members.
  const char* sep = " ";
  std::apply(
      [&](const auto&... f) {
        ((out += sep, out += f.key, out += ": ", out += f.show(s), sep = ", "), ...);
      },
      Fields<T>::list);
  return out + " }";
}

// The first broken rule in declared order, a member's own before those of its members, as
// "<dotted member>: <detail>".
template <class T>
std::optional<std::string> first_problem(const T& s) {
  // A max_probe of 99 comes back from the jobs record as "max_probe: 99 is outside 1..=16", and
  // the outer call puts "jobs." in front. visit answers true on a problem, which stops the ||
  // fold. Single folders are not entered, because a vector is no Section; distinct_folders judges
  // the list as a whole.
  std::optional<std::string> found;
  const auto visit = [&](const auto& f) {
    if (auto detail = f.problem(s)) {
      found = fmt::format("{}: {}", f.key, *detail);
    } else if constexpr (Section<typename std::decay_t<decltype(f)>::Member>) {
      if (auto inner = first_problem(s.*f.member)) found = fmt::format("{}.{}", f.key, *inner);
    }
    return found.has_value();
  };
  std::apply([&](const auto&... f) { (visit(f) || ...); }, Fields<T>::list);
  return found;
}

// Puts back the default of the member a dotted name ("jobs.max_probe") names.
template <class T>
bool reset_member(T& s, std::string_view dotted) {
  // For "jobs.max_probe" the dot is at 4, so key is "jobs" and the call descends into s.jobs with
  // "max_probe". Without a dot, substr(0, npos) is the whole name and that member is reset, even
  // if it is an entire section.
  const auto dot = dotted.find('.');
  const std::string_view key = dotted.substr(0, dot);
  bool done = false;
  const auto visit = [&](const auto& f) {
    // The return value only says that the key matched and the fold can stop. Whether a default was
    // put back is kept in done, so "jobs.nothing" matches jobs and still gives false.
    if (f.key != key) return false;
    if (dot == std::string_view::npos) {
      f.reset(s);
      done = true;
    } else if constexpr (Section<typename std::decay_t<decltype(f)>::Member>) {
      done = reset_member(s.*f.member, dotted.substr(dot + 1));
    }
    return true;
  };
  std::apply([&](const auto&... f) { (visit(f) || ...); }, Fields<T>::list);
  return done;
}

}  // namespace

std::string_view watch_mode_text(WatchMode m) { return to_text(m); }
std::string_view theme_text(Theme t) { return to_text(t); }

// May differ from the real path when its bytes are not valid UTF-8, so use it for messages and
// comparison, not to open the folder.
std::string folder_path_text(const std::filesystem::path& path) {
  return text::to_valid_utf8(path.native());
}

// Drops all trailing separators, so /films// becomes /films. The root / becomes an empty key,
// which is why callers test for blankness on folder_path_text and not on the key.
std::string folder_key(const std::filesystem::path& path) {
  std::string key = folder_path_text(path);
  while (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  return key;
}

// ---------------------------------------------------------------------------------------------

// The three forms of each section, all from its `Fields` list.
#define KEEL_SETTINGS_RECORD(T)                                                                 \
  json::Value T::to_json() const { return write_record(*this); }                                \
  tl::expected<T, std::string> T::from_json(const json::Value& v) { return read_record<T>(v); } \
  std::string T::debug() const { return debug_record(*this); }

// Settings is not in this list because its section members cannot be read through a Codec; its
// writing and showing are defined separately below.
KEEL_SETTINGS_RECORD(LibraryFolder)
KEEL_SETTINGS_RECORD(LibrarySettings)
KEEL_SETTINGS_RECORD(NetworkSettings)
KEEL_SETTINGS_RECORD(TransportSettings)
KEEL_SETTINGS_RECORD(ServingSettings)
KEEL_SETTINGS_RECORD(ToolSettings)
KEEL_SETTINGS_RECORD(JobSettings)
KEEL_SETTINGS_RECORD(EnhanceSettings)
KEEL_SETTINGS_RECORD(AppSettings)

#undef KEEL_SETTINGS_RECORD

Result<void> Settings::validate() const {
  // Only the first problem is reported, so a caller that wants to mend them all has to repair and
  // validate again.
  if (auto problem = first_problem(*this)) {
    return tl::make_unexpected(Error::invalid_settings(std::move(*problem)));
  }
  return {};
}

// Expects the part of a validate message before its first colon. False means that no member has
// that name and nothing was changed.
bool Settings::reset_to_default(std::string_view subject) { return reset_member(*this, subject); }

json::Value Settings::to_json() const { return write_record(*this); }
std::string Settings::debug() const { return debug_record(*this); }

// ---------------------------------------------------------------------------------------------

PictureLook PictureLook::from(const EnhanceSettings& e) {
  // The values are matched by position. Swapping two integers would still compile and would
  // silently mix up the picture controls.
  return PictureLook{e.saturation, e.contrast, e.brightness, e.peak, e.hue, e.gamut, e.strength};
}

// Each part starts with "&", so the result is meant to follow an existing parameter. With
// saturation 120 and hue 5 the plain form is "&sat=120&hue=5"; contrast, brightness, peak, gamut
// and strength appear for hdr only, and brightness travels under the name mid.
std::string PictureLook::query(bool hdr) const {
  std::string q = fmt::format("&sat={}", saturation);
  if (hdr) q += fmt::format("&con={}&mid={}&peak={}", contrast, brightness, peak);
  q += fmt::format("&hue={}", hue);
  if (hdr) {
    // A gamut of 0 is left out entirely, while a strength of 0 is still sent as "&str=0".
    if (gamut != 0) q += fmt::format("&gamut={}", gamut);
    q += fmt::format("&str={}", strength);
  }
  return q;
}

std::string PictureLook::debug() const { return debug_record(*this); }

}  // namespace keel::core
