#pragma once

// The enumerations of the catalogue's wire records, each with its one table of wire texts.
// Other areas (stereo rules, probe, library) use these same types.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "keel/core/enum_text.hpp"
#include "keel/core/json.hpp"

namespace keel::core::dto {

/// State of a part, and of an item by `aggregate_item_state`.
enum class ItemState : std::uint8_t { Ready, Settling, Processing, Unsupported, Error };

/// How a part's bytes are served.
enum class ServingMode : std::uint8_t { Direct, Patched, Remuxed, Pending, Unsupported };

/// HDR kind of a picture; `Sdr` when nothing marks it as HDR.
enum class HdrFormat : std::uint8_t { Sdr, Hdr10, Hlg, DolbyVision };

/// Stereo layout of a picture.
enum class Layout : std::uint8_t { SbsHalf, SbsFull, OuHalf, OuFull, MvHevc, Mono, Unknown };

/// Projection of a picture that the headset apps can show.
enum class Projection : std::uint8_t { Flat, Equirect180, Equirect360, Fisheye, Unknown };

/// Where a layout or projection decision came from.
enum class StereoSource : std::uint8_t { Override, Metadata, Filename, Resolution, Detected, None };

/// A projection the headset apps cannot show.
enum class UnsupportedProjection : std::uint8_t { Eac, Cubemap, Mesh, Fisheye220 };

/// Why the frame measurements reached their verdict.
enum class DetectionReason : std::uint8_t {
  StereoPair,
  SeamContinuous,
  DualFisheyeOrUnrelated,
  Ambiguous,
  InsufficientContent,
  NotVrShape,
};

}  // namespace keel::core::dto

namespace keel::core {

template <>
struct EnumTexts<dto::ItemState> {
  static constexpr EnumTable<dto::ItemState, 5> table{
      "ItemState", {"ready", "settling", "processing", "unsupported", "error"}};
};

template <>
struct EnumTexts<dto::ServingMode> {
  static constexpr EnumTable<dto::ServingMode, 5> table{
      "ServingMode", {"direct", "patched", "remuxed", "pending", "unsupported"}};
};

template <>
struct EnumTexts<dto::HdrFormat> {
  static constexpr EnumTable<dto::HdrFormat, 4> table{"HdrFormat",
                                                      {"sdr", "hdr10", "hlg", "dolby_vision"}};
};

template <>
struct EnumTexts<dto::Layout> {
  static constexpr EnumTable<dto::Layout, 7> table{
      "Layout", {"sbs_half", "sbs_full", "ou_half", "ou_full", "mv_hevc", "mono", "unknown"}};
};

template <>
struct EnumTexts<dto::Projection> {
  static constexpr EnumTable<dto::Projection, 5> table{
      "Projection", {"flat", "equirect_180", "equirect_360", "fisheye", "unknown"}};
};

template <>
struct EnumTexts<dto::StereoSource> {
  static constexpr EnumTable<dto::StereoSource, 6> table{
      "StereoSource", {"override", "metadata", "filename", "resolution", "detected", "none"}};
};

template <>
struct EnumTexts<dto::UnsupportedProjection> {
  static constexpr EnumTable<dto::UnsupportedProjection, 4> table{
      "UnsupportedProjection", {"eac", "cubemap", "mesh", "fisheye_220"}};
};

template <>
struct EnumTexts<dto::DetectionReason> {
  static constexpr EnumTable<dto::DetectionReason, 6> table{
      "DetectionReason",
      {"stereo_pair", "seam_continuous", "dual_fisheye_or_unrelated", "ambiguous",
       "insufficient_content", "not_vr_shape"}};
};

}  // namespace keel::core

namespace keel::core::dto {

using core::all_values;
using core::from_text;
using core::to_text;

/// An enumeration with a table of wire texts.
template <class E>
concept WireEnum = TextEnum<E>;

/// The table's name and texts by the older spelling (`EnumTexts<E>::texts`).
template <WireEnum E>
struct EnumTexts {
  static constexpr std::string_view name = core::EnumTexts<E>::table.type_name;
  static constexpr auto texts = core::EnumTexts<E>::table.texts;
};

/// JSON form: the wire text as a string.
template <WireEnum E>
json::Value to_json(E value) {
  return json::Value(std::string(to_text(value)));
}

/// Strict reading: the wire text (or a one-key object {"text": null}). Any other text is
/// refused with "unknown variant `v`, expected one of `a`, `b`, ..."; other values with the
/// reader's type error.
template <WireEnum E>
tl::expected<E, std::string> enum_from_json(const json::Value& value) {
  auto index = json::get_enum(value, core::EnumTexts<E>::table.texts);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace keel::core::dto
