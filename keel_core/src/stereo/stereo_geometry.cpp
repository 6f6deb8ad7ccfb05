#include "keel/core/stereo/stereo_geometry.hpp"

#include <utility>

namespace keel::core::rules {
namespace {

template <class E>
tl::expected<E, std::string> wire_enum(const json::Value& v) {
  return json::get_enum(v, enum_table<E>().texts).map([](std::size_t i) {
    return static_cast<E>(i);
  });
}

}  // namespace

json::Value to_json(const StereoGeometry& g) {
  json::Value j = json::Value::object();
  j["projection"] = dto::to_json(g.projection);
  j["layout"] = dto::to_json(g.layout);
  return j;
}

tl::expected<StereoGeometry, std::string> stereo_geometry_from_json(const json::Value& j) {
  StereoGeometry g;
  auto ok = json::ObjectReader("StereoGeometry")
                .required("projection", json::into(g.projection, wire_enum<dto::Projection>))
                .required("layout", json::into(g.layout, wire_enum<dto::Layout>))
                .reject_duplicates()
                .read(j);
  if (!ok) return tl::make_unexpected(std::move(ok.error()));
  return g;
}

}  // namespace keel::core::rules
