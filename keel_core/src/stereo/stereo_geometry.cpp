/*
 * Writes a StereoGeometry as a JSON object with the keys projection and layout, and reads it back.
 * Reading needs both keys, refuses duplicates and hands a failure to the caller as text.
 */
#include "keel/core/stereo/stereo_geometry.hpp"

#include <utility>

namespace keel::core::rules {
json::Value to_json(const StereoGeometry& g) {
  json::Value j = json::Value::object();
  j["projection"] = dto::to_json(g.projection);
  j["layout"] = dto::to_json(g.layout);
  return j;
}

tl::expected<StereoGeometry, std::string> stereo_geometry_from_json(const json::Value& j) {
  StereoGeometry g;
  auto ok =
      json::ObjectReader("StereoGeometry")
          .required("projection", json::into(g.projection, dto::enum_from_json<dto::Projection>))
          .required("layout", json::into(g.layout, dto::enum_from_json<dto::Layout>))
          .reject_duplicates()
          .read(j);
  // A half-filled g is dropped here.
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return g;
}

}  // namespace keel::core::rules
