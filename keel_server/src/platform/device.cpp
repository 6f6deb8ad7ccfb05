/*
 * Turns a client's authorization text and JSON request body into a DeviceProfile, treating members
 * of an unexpected type as if they were absent. The authorization text supplies the names that
 * decide the device class, while the body's DeviceProfile decides the HDR and AV1 abilities: a
 * search of its serialized text finds what is mentioned, then the codec profiles can veto it. The
 * viewer's preferences are read from the same body last. The helpers hand out views into the JSON
 * values, so those values must outlive them.
 */
#include "keel/server/platform/device.hpp"

#include <array>
#include <cmath>

#include "keel/core/ascii.hpp"
#include "keel/core/num.hpp"
#include "keel/core/text.hpp"
#include "platform/detail/ascii.hpp"

namespace keel::server::platform {

namespace json = core::json;
using json::lenient::member;

namespace {

/// The member `key` when it is a text.
std::optional<std::string_view> text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

std::string_view text_or_empty(const json::Value& v, std::string_view key) {
  return text_member(v, key).value_or(std::string_view());
}

bool is_true(const json::Value* v) { return v && v->is_boolean() && v->get<bool>(); }

std::optional<bool> boolean(const json::Value* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int32_t> whole_i32(const json::Value* v) {
  if (!v) return std::nullopt;
  return json::lenient::get_i32(*v);
}

std::string trimmed(std::string_view s) { return core::text::trim_white_space(s); }

// Substring match on the lowercased name, so "Living Room TV" and "MyTvBox" both count.
bool contains_tv(std::string_view s) {
  const std::string lower = core::ascii::lowered(s);
  return lower.find("tv") != std::string::npos || lower.find("shield") != std::string::npos;
}

// A missing or non-text Type gives an empty optional, which compares unequal to "Video", so such a
// profile is skipped.
bool is_video_profile(const json::Value& p) {
  return p.is_object() && text_member(p, "Type") == std::string_view("Video");
}

}  // namespace

std::string_view to_text(DeviceClass c) noexcept {
  switch (c) {
    case DeviceClass::Tv:
      return "Tv";
    case DeviceClass::Immersive:
      return "Immersive";
    // Shares the return below the switch, which also gives a value outside the enumerators a text.
    case DeviceClass::Handheld:
      break;
  }
  return "Handheld";
}

ScreenPrefs ScreenPrefs::from_jellyfin(const json::Value& value,
                                       std::optional<std::string_view> override_text) {
  ScreenPrefs p;
  const json::Value* transcoding = member(value, "EnableTranscoding");
  // Either source can switch transcoding off, and an override of "true" does not undo a false in
  // the body. The body's member must be a real boolean; the text "false" there has no effect.
  p.off = (transcoding && transcoding->is_boolean() && !transcoding->get<bool>()) ||
          (override_text && core::ascii::iequals(*override_text, "false"));

  const json::Value* ours = member(value, "Vorelan");
  // `off` is already set here, so it holds for clients that send no settings object of ours.
  if (!ours || !ours->is_object()) return p;
  const json::Value& o = *ours;

  p.saturation = whole_i32(member(o, "Saturation"));
  p.contrast = whole_i32(member(o, "Contrast"));
  p.brightness = whole_i32(member(o, "Brightness"));
  p.peak = whole_i32(member(o, "Peak"));
  p.hue = whole_i32(member(o, "Hue"));
  p.gamut = whole_i32(member(o, "Gamut"));
  p.strength = whole_i32(member(o, "Strength"));

  if (const json::Value* hz = member(o, "DisplayHz"); hz && hz->is_number()) {
    const double h = hz->get<double>();
    // The range check also keeps NaN out of the conversion.
    if (h >= 20.0 && h <= 1000.0) {
      // Stored in thousandths of a hertz: 23.976 becomes 23976. Rounding keeps a product that
      // lands just under a whole number from losing one.
      p.display_mhz = static_cast<std::uint32_t>(std::round(h * 1000.0));
    }
  }

  p.lossless_audio = is_true(member(o, "LosslessAudio"));
  p.aac_audio = is_true(member(o, "AacAudio"));
  p.browser = is_true(member(o, "Browser"));
  p.interpolate_2d = is_true(member(o, "Interpolate2D"));
  p.interpolate_insist = is_true(member(o, "InterpolateInsist"));
  p.two_views = is_true(member(o, "TwoViews"));

  // These stay unset when the client gave no boolean, so "not said" remains distinct from false;
  // the flags above fold both into false.
  p.rtx_hdr = boolean(member(o, "RtxHdr"));
  p.deepen_blacks = boolean(member(o, "DeepenBlacks"));
  p.dolby_vision = boolean(member(o, "DolbyVision"));
  p.interpolate = boolean(member(o, "Interpolate"));

  if (const json::Value* pass = member(o, "PassthroughAudio"); pass && pass->is_array()) {
    for (const auto& e : *pass) {
      if (!e.is_string()) continue;
      const auto& s = e.get_ref<const std::string&>();
      // Names match exactly, case included. Unknown ones are ignored and repeats set the same bit
      // again.
      if (s == "truehd") p.passthrough |= kPassTrueHd;
      if (s == "dtshd") p.passthrough |= kPassDtsHd;
      if (s == "dts") p.passthrough |= kPassDts;
    }
  }
  return p;
}

DeviceProfile DeviceProfile::from_jellyfin(std::optional<std::string_view> auth,
                                           const json::Value& body) {
  DeviceProfile d;
  if (auth) {
    d.client = device::auth_field(*auth, "Client");
    // An empty client name counts as none; an empty device name or id is kept as an empty text.
    if (d.client && d.client->empty()) d.client.reset();
    d.name = device::auth_field(*auth, "Device");
    d.id = device::auth_field(*auth, "DeviceId");
  }

  const bool tv = contains_tv(d.client.value_or("")) || (d.name && contains_tv(*d.name));
  d.device_class = tv ? DeviceClass::Tv : DeviceClass::Handheld;

  const json::Value* profile = body.is_object() ? member(body, "DeviceProfile") : nullptr;
  const std::string text = profile ? json::write_compact(*profile) : std::string();
  const json::Value* codecs = profile ? member(*profile, "CodecProfiles") : nullptr;
  if (codecs && !codecs->is_array()) codecs = nullptr;

  // An ability needs its marker somewhere in the profile's text, key or value, and no codec
  // profile that excludes it. Without a CodecProfiles array the marker alone decides.
  const auto allowed = [&](std::string_view marker, std::span<const std::string_view> names) {
    if (text.find(marker) == std::string::npos) return false;
    return !(codecs && device::codec_profiles_exclude(names, *codecs));
  };
  static constexpr std::array<std::string_view, 1> kHdr10{"HDR10"};
  static constexpr std::array<std::string_view, 2> kDovi{"DOVIWithHDR10", "DOVI_WITH_HDR10"};
  static constexpr std::array<std::string_view, 2> kPlus{"HDR10Plus", "HDR10_PLUS"};
  d.hdr10 = allowed("HDR10", kHdr10);
  // Dolby Vision and HDR10+ both build on HDR10, so a client that rules out HDR10 loses them too.
  d.dolby_vision = d.hdr10 && allowed("DOVI", kDovi);
  d.hdr10_plus = d.hdr10 && allowed("HDR10Plus", kPlus);

  // `said` needs an explicit statement, while `tall` and `hdr` start true and one condition in any
  // AV1 video profile can clear them for good.
  bool said = false;
  bool tall = true;
  bool hdr = true;
  if (codecs) {
    for (const auto& p : *codecs) {
      if (!is_video_profile(p)) continue;
      const auto codec = text_member(p, "Codec");
      if (!codec) continue;
      bool av1 = false;
      for (std::string_view piece : detail::split(*codec, ',')) {
        av1 = av1 || core::ascii::iequals(trimmed(piece), "av1");
      }
      if (!av1) continue;
      const json::Value* conditions = member(p, "Conditions");
      if (!conditions || !conditions->is_array()) continue;
      for (const auto& c : *conditions) {
        const std::string_view property = text_or_empty(c, "Property");
        const std::string_view condition = text_or_empty(c, "Condition");
        const std::string_view value = text_or_empty(c, "Value");
        if (property == "VideoRangeType" && condition == "NotEquals") {
          for (std::string_view piece : detail::split(value, '|')) {
            // Whole pieces are compared: "SDR|HDR10" clears the flag, "HDR10Plus" does not.
            if (piece == "HDR10") hdr = false;
          }
        } else if (property == "VideoProfile" && condition == "NotEquals" &&
                   core::ascii::iequals(value, "none")) {
          said = true;
        } else if (property == "Height" && condition == "LessThanEqual") {
          // A height limit of 2160 passes and 1080 clears the flag; a value that does not parse
          // leaves it as it was.
          if (auto h = core::num::parse_u32(value)) tall = tall && *h > 2159;
        }
      }
    }
  }
  d.av1 = said && tall;
  d.av1_hdr10 = d.av1 && hdr;

  d.prefs = ScreenPrefs::from_jellyfin(body, std::nullopt);
  return d;
}

namespace device {

// Expects a scheme word first: everything through the first space is dropped. For `Scheme
// Client="Web", Device="Den%2C TV"` and "Device" the result is `Den, TV`. Commas inside a value
// must come percent-encoded, because the split happens before unquoting and decoding. The name is
// case-sensitive and the first match wins.
std::optional<std::string> auth_field(std::string_view auth, std::string_view name) {
  if (const auto space = auth.find(' '); space != std::string_view::npos) {
    auth = auth.substr(space + 1);
  }
  for (std::string_view piece : detail::split(auth, ',')) {
    const std::string item = trimmed(piece);
    // Cutting at the first '=' leaves later ones in the value, as in `Token="ab=="`.
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    if (trimmed(std::string_view(item).substr(0, eq)) != name) continue;
    std::string value = trimmed(std::string_view(item).substr(eq + 1));
    const auto first = value.find_first_not_of('"');
    // A value that is empty or just quotes returns an empty text, which callers can tell from a
    // missing field.
    if (first == std::string::npos) return std::string();
    const auto last = value.find_last_not_of('"');
    return auth_value(std::string_view(value).substr(first, last - first + 1));
  }
  return std::nullopt;
}

// Runs after the outer quotes are cut, so an encoded quote (%22) at either end survives. Text that
// cannot be decoded is returned unchanged.
std::string auth_value(std::string_view raw) {
  auto decoded = core::text::percent_decode(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

bool codec_profiles_exclude(std::span<const std::string_view> names, const json::Value& profiles) {
  if (!profiles.is_array()) return false;
  for (const auto& p : profiles) {
    if (!is_video_profile(p)) continue;
    const auto codec = text_member(p, "Codec");
    // A profile that names no codec applies to HEVC as well.
    bool hevc = !codec || codec->empty();
    if (!hevc) {
      for (std::string_view piece : detail::split(*codec, ',')) {
        const std::string c = core::ascii::lowered(trimmed(piece));
        hevc = hevc || c == "hevc" || c == "h265";
      }
    }
    if (!hevc) continue;
    const json::Value* conditions = member(p, "Conditions");
    if (conditions && conditions_exclude(names, *conditions)) return true;
  }
  return false;
}

// `names` holds alternative spellings of one range type, and matching any of them is enough. One
// excluding condition settles the result.
bool conditions_exclude(std::span<const std::string_view> names, const json::Value& conditions) {
  if (!conditions.is_array()) return false;
  for (const auto& c : conditions) {
    if (!c.is_object() || text_member(c, "Property") != std::string_view("VideoRangeType")) {
      continue;
    }
    bool flag = false;
    for (std::string_view piece : detail::split(text_or_empty(c, "Value"), '|')) {
      for (std::string_view n : names) flag = flag || piece == n;
    }
    const std::string_view condition = text_or_empty(c, "Condition");
    // For "HDR10", NotEquals "HDR10|HLG" excludes and so does EqualsAny "SDR|HLG", while EqualsAny
    // "SDR|HDR10" does not. A missing Value splits into one empty piece, so EqualsAny then
    // excludes every non-empty name.
    if ((condition == "NotEquals" && flag) || (condition == "EqualsAny" && !flag)) return true;
  }
  return false;
}

}  // namespace device
}  // namespace keel::server::platform
