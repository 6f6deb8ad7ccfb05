#pragma once

// What a screen can show and what its user wants, read from a client's request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keel/core/json.hpp"

namespace keel::server::platform {

/// Size class of a screen. `Immersive` (a headset) comes only from the play endpoint's request;
/// `Handheld` stands for every other flat screen that is no TV.
enum class DeviceClass { Tv, Handheld, Immersive };

/// "Tv", "Handheld", "Immersive" (log text).
std::string_view to_text(DeviceClass c) noexcept;

/// Sound formats a screen passes through, as bits of `ScreenPrefs::passthrough`.
inline constexpr std::uint8_t kPassTrueHd = 1;
inline constexpr std::uint8_t kPassDtsHd = 2;
inline constexpr std::uint8_t kPassDts = 4;

/// What the user of a screen wants.
struct ScreenPrefs {
  std::optional<std::int32_t> saturation;
  std::optional<std::int32_t> contrast;
  std::optional<std::int32_t> brightness;
  std::optional<std::int32_t> peak;
  std::optional<std::int32_t> hue;
  std::optional<std::int32_t> gamut;
  std::optional<std::int32_t> strength;
  /// Refresh rate in millihertz.
  std::optional<std::uint32_t> display_mhz;
  /// Enhancement is turned off for this screen.
  bool off = false;
  bool lossless_audio = false;
  bool aac_audio = false;
  /// The client plays in a web browser.
  bool browser = false;
  bool interpolate_2d = false;
  bool interpolate_insist = false;
  bool two_views = false;
  /// Wishes that override the enhance settings when given.
  std::optional<bool> rtx_hdr;
  std::optional<bool> deepen_blacks;
  std::optional<bool> dolby_vision;
  std::optional<bool> interpolate;
  /// Set of `kPassTrueHd`, `kPassDtsHd`, `kPassDts`.
  std::uint8_t passthrough = 0;

  /// Reads the preferences a Jellyfin-compatible client keeps: "EnableTranscoding" false (or an
  /// override text "false" in any case) turns enhancement off; the rest comes from the object
  /// under "Vorelan". Keys are case-sensitive; a wrong type counts as absent. Never fails.
  static ScreenPrefs from_jellyfin(const core::json::Value& value,
                                   std::optional<std::string_view> override_text);

  friend bool operator==(const ScreenPrefs&, const ScreenPrefs&) = default;
};

/// What a screen can play and what its user wants.
struct DeviceProfile {
  /// Stable id of the screen: the holder of a GPU slot.
  std::optional<std::string> id;
  /// Display name: the label of a GPU slot.
  std::optional<std::string> name;
  std::optional<std::string> client;
  /// Filled by the Jellyfin playback-information route; nothing here reads it.
  std::optional<std::string> note;
  ScreenPrefs prefs;
  bool hdr10 = false;
  bool dolby_vision = false;
  bool hdr10_plus = false;
  /// The screen may be sent AV1, and AV1 with HDR.
  bool av1 = false;
  bool av1_hdr10 = false;
  DeviceClass device_class = DeviceClass::Handheld;

  /// The profile of a Jellyfin-compatible app from its authorization text (absent when the
  /// request had none) and the body of its playback-information request. Never fails.
  static DeviceProfile from_jellyfin(std::optional<std::string_view> auth,
                                     const core::json::Value& body);

  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

namespace device {

/// One field of an authorization text such as
/// `MediaBrowser Client="Jellyfin Web", Device="Firefox", DeviceId="abc"`: the text after the
/// first space, split at ",", each piece split at its first "="; the value of the piece whose
/// trimmed key equals `name`, trimmed, stripped of surrounding double quotes and read with
/// `auth_value`.
std::optional<std::string> auth_field(std::string_view auth, std::string_view name);

/// A value of that header as clients send it, percent-encoded ("Living%20Room%20TV"); one whose
/// escapes are malformed or do not decode to UTF-8 is kept as sent.
std::string auth_value(std::string_view raw);

/// Whether a video codec profile for HEVC (or for any codec, when it names none) holds a
/// video-range condition that excludes one of `names` (see `conditions_exclude`).
bool codec_profiles_exclude(std::span<const std::string_view> names,
                            const core::json::Value& profiles);

/// Whether a condition list holds a "VideoRangeType" condition that excludes one of `names`:
/// "NotEquals" a value whose "|"-pieces name one, or "EqualsAny" values that name none. A value
/// that is no array excludes nothing.
bool conditions_exclude(std::span<const std::string_view> names,
                        const core::json::Value& conditions);

}  // namespace device
}  // namespace keel::server::platform
