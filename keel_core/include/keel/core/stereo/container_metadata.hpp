#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "keel/core/json.hpp"

namespace keel::core::rules {

/// How a container says the two eyes are packed. Declaration order is the wire order.
enum class ContainerStereo : std::uint8_t {
  Mono,
  SbsLeftFirst,
  SbsRightFirst,
  OuLeftFirst,
  OuRightFirst,
  MvHevc,
  Other,
};

/// The projection a container states. Declaration order is the wire order.
enum class ContainerProjection : std::uint8_t {
  Flat,
  Equirect180,
  Equirect360,
  Fisheye,
  Eac,
  Cubemap,
  Mesh,
  Other,
};

/// Wire text ("mono", "sbs_left_first", ...).
std::string_view to_text(ContainerStereo v);
/// Wire text ("flat", "equirect_180", ...).
std::string_view to_text(ContainerProjection v);
std::optional<ContainerStereo> container_stereo_from_text(std::string_view text);
std::optional<ContainerProjection> container_projection_from_text(std::string_view text);

/// The stereo facts a file's container states about itself. A record with all three fields
/// empty is never produced by the ffprobe reader (it returns no record instead).
struct ContainerMetadata {
  std::optional<ContainerStereo> container_stereo;
  std::optional<ContainerProjection> container_projection;
  /// Only set together with an equirectangular projection (180 or 360).
  std::optional<std::uint16_t> container_fov_deg;

  bool operator==(const ContainerMetadata&) const = default;
};

/// The stored form: {"container_stereo", "container_projection", "container_fov_deg"} in this
/// order, each null when empty.
json::Value to_json(const ContainerMetadata& m);

/// Reads the stored form back: keys in any order, missing keys empty, unknown keys ignored;
/// the array form of three elements is accepted too. Unknown enumeration texts are refused.
/// A key given twice is refused by parsing the text with duplicate refusal on (a parsed value
/// no longer holds both). The error is the reader's message.
tl::expected<ContainerMetadata, std::string> container_metadata_from_json(const json::Value& j);

namespace stereo {

/// Reads the stereo facts out of one stream object of ffprobe's JSON report: the "Stereo3D"
/// and "SphericalMapping" side data and the "stereo_mode" tag. `width` and `height` are the
/// stream's size (0 when unknown). Never fails: anything unreadable counts as absent or as
/// "other". Returns no record when neither a stereo nor a projection fact was found. Pure.
std::optional<ContainerMetadata> container_metadata_from_ffprobe(const json::Value& stream,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height);
/// The same for a document parsed into nlohmann's unordered form.
std::optional<ContainerMetadata> container_metadata_from_ffprobe(const nlohmann::json& stream,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height);

}  // namespace stereo
}  // namespace keel::core::rules
