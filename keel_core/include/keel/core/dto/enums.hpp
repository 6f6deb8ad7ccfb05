#pragma once

// The enumerations of the catalogue's wire records, each with its one table of wire texts.
// Other areas (stereo rules, probe, library) use these same types.

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

#include "keel/core/json.hpp"

namespace keel::core::dto {

/// State of a part, and of an item by `aggregate_item_state`.
enum class ItemState { Ready, Settling, Processing, Unsupported, Error };

/// How a part's bytes are served.
enum class ServingMode { Direct, Patched, Remuxed, Pending, Unsupported };

/// HDR kind of a picture; `Sdr` when nothing marks it as HDR.
enum class HdrFormat { Sdr, Hdr10, Hlg, DolbyVision };

/// Stereo layout of a picture.
enum class Layout { SbsHalf, SbsFull, OuHalf, OuFull, MvHevc, Mono, Unknown };

/// Projection of a picture that the headset apps can show.
enum class Projection { Flat, Equirect180, Equirect360, Fisheye, Unknown };

/// Where a layout or projection decision came from.
enum class StereoSource { Override, Metadata, Filename, Resolution, Detected, None };

/// A projection the headset apps cannot show.
enum class UnsupportedProjection { Eac, Cubemap, Mesh, Fisheye220 };

/// Why the frame measurements reached their verdict.
enum class DetectionReason {
  StereoPair,
  SeamContinuous,
  DualFisheyeOrUnrelated,
  Ambiguous,
  InsufficientContent,
  NotVrShape,
};

/// Wire texts of an enumeration, indexed by the enumerator's value (declaration order).
template <class E>
struct EnumTexts;

template <>
struct EnumTexts<ItemState> {
  static constexpr std::string_view name = "ItemState";
  static constexpr std::array<std::string_view, 5> texts{"ready", "settling", "processing",
                                                         "unsupported", "error"};
};

template <>
struct EnumTexts<ServingMode> {
  static constexpr std::string_view name = "ServingMode";
  static constexpr std::array<std::string_view, 5> texts{"direct", "patched", "remuxed", "pending",
                                                         "unsupported"};
};

template <>
struct EnumTexts<HdrFormat> {
  static constexpr std::string_view name = "HdrFormat";
  static constexpr std::array<std::string_view, 4> texts{"sdr", "hdr10", "hlg", "dolby_vision"};
};

template <>
struct EnumTexts<Layout> {
  static constexpr std::string_view name = "Layout";
  static constexpr std::array<std::string_view, 7> texts{
      "sbs_half", "sbs_full", "ou_half", "ou_full", "mv_hevc", "mono", "unknown"};
};

template <>
struct EnumTexts<Projection> {
  static constexpr std::string_view name = "Projection";
  static constexpr std::array<std::string_view, 5> texts{"flat", "equirect_180", "equirect_360",
                                                         "fisheye", "unknown"};
};

template <>
struct EnumTexts<StereoSource> {
  static constexpr std::string_view name = "StereoSource";
  static constexpr std::array<std::string_view, 6> texts{"override",   "metadata", "filename",
                                                         "resolution", "detected", "none"};
};

template <>
struct EnumTexts<UnsupportedProjection> {
  static constexpr std::string_view name = "UnsupportedProjection";
  static constexpr std::array<std::string_view, 4> texts{"eac", "cubemap", "mesh", "fisheye_220"};
};

template <>
struct EnumTexts<DetectionReason> {
  static constexpr std::string_view name = "DetectionReason";
  static constexpr std::array<std::string_view, 6> texts{
      "stereo_pair", "seam_continuous",      "dual_fisheye_or_unrelated",
      "ambiguous",   "insufficient_content", "not_vr_shape"};
};

/// An enumeration with a table of wire texts.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  EnumTexts<E>::name;
  EnumTexts<E>::texts;
};

/// The wire text of a value.
template <WireEnum E>
constexpr std::string_view to_text(E value) noexcept {
  return EnumTexts<E>::texts[static_cast<std::size_t>(value)];
}

/// The value whose wire text is exactly `text` (case-sensitive), or nothing.
template <WireEnum E>
constexpr std::optional<E> from_text(std::string_view text) noexcept {
  const auto& texts = EnumTexts<E>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

/// All values in declaration order.
template <WireEnum E>
constexpr auto all_values() noexcept {
  std::array<E, EnumTexts<E>::texts.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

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
  auto index = json::get_enum(value, EnumTexts<E>::texts);
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace keel::core::dto
