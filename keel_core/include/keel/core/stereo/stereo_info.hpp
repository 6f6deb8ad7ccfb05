#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keel/core/dto/enums.hpp"
#include "keel/core/dto/overrides.hpp"
#include "keel/core/stereo/container_metadata.hpp"
#include "keel/core/stereo/detection.hpp"
#include "keel/core/stereo/stereo_geometry.hpp"

namespace keel::core::rules {

/// How one video file's picture is laid out for the eyes and projected, and where each part of
/// that decision came from. The catalogue copies it into the wire record `StereoRecord`.
struct StereoInfo {
  /// Present exactly when the projection is equirect_180, equirect_360 or fisheye.
  std::optional<std::uint16_t> fov_deg;
  /// Size of the picture one eye sees; 0 when not known.
  std::uint32_t eye_width = 0;
  std::uint32_t eye_height = 0;
  /// The right eye's picture comes first (left or top).
  bool swap_eyes = false;
  /// The geometry could not be settled and the user should choose.
  bool needs_choice = false;
  dto::Projection projection = dto::Projection::Unknown;
  /// A projection the headset apps cannot show; `projection` is then unknown.
  std::optional<dto::UnsupportedProjection> unsupported;
  /// Where the layout came from.
  dto::StereoSource source = dto::StereoSource::None;
  /// Where the projection (or the unsupported projection) came from.
  dto::StereoSource projection_source = dto::StereoSource::None;
  dto::Layout layout = dto::Layout::Unknown;

  StereoGeometry geometry() const { return StereoGeometry{projection, layout}; }

  friend bool operator==(const StereoInfo&, const StereoInfo&) = default;
};

/// What `detect_stereo` weighs for one file. Views and pointers must outlive the call.
struct StereoInput {
  /// Coded size of the video stream; the resolution counts as known only when both are
  /// present and non-zero.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  /// The file's name, extension included.
  std::string_view file_name;
  /// The last non-empty component of the file's folder path; only gives a VR hint.
  std::optional<std::string_view> folder_name;
  /// What the container states (from the probe result).
  std::optional<ContainerMetadata> container;
  /// The title's overrides; only layout, swap_eyes, projection and fov_deg are read.
  const dto::Overrides* overrides = nullptr;
  /// The stored verdict of the frame measurements, when they ran; only its projection, layout
  /// and field of view are read.
  const Detection* detection = nullptr;
};

/// The rules options `detect_stereo` reads.
struct StereoOptions {
  /// The library setting "strip_site_prefix".
  bool strip_site_prefix = false;
};

namespace stereo {

/// Decides layout and projection with the precedence override, container metadata, file name
/// (strong words, then weak words other evidence confirms), the half-width rule, picture size,
/// frame detection. Pure, deterministic, never fails.
StereoInfo detect_stereo(const StereoInput& input, const StereoOptions& options = {});

/// Whether a list of lower-cased name tokens hints at VR: "vr", "er", a projection word, a
/// word that begins or ends with "vr", or a short word holding "vr" followed by digits.
bool has_vr_hint(std::span<const std::string> tokens);

}  // namespace stereo
}  // namespace keel::core::rules
