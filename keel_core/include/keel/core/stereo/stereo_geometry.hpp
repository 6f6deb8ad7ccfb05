#pragma once

#include <string>
#include <tl/expected.hpp>

#include "keel/core/dto/enums.hpp"
#include "keel/core/json.hpp"

namespace keel::core::rules {

/// A file's projection and layout; the library keeps it beside a thumbnail to record for which
/// geometry the thumbnail was made.
struct StereoGeometry {
  dto::Projection projection = dto::Projection::Unknown;
  dto::Layout layout = dto::Layout::Unknown;

  friend bool operator==(const StereoGeometry&, const StereoGeometry&) = default;
};

/// {"projection": ..., "layout": ...}.
json::Value to_json(const StereoGeometry& g);

/// Reads the stored form: both keys required, or the array form of two elements; unknown
/// enumeration texts are refused.
tl::expected<StereoGeometry, std::string> stereo_geometry_from_json(const json::Value& j);

}  // namespace keel::core::rules
