/*
 * Converts a ContentRect to and from a JSON object with four numbers. Reading needs all four keys,
 * refuses repeated ones and passes the reader's error text on.
 */
#include "keel/core/dto/content_rect.hpp"

#include <utility>

namespace keel::core::dto {

tl::expected<ContentRect, std::string> ContentRect::from_json(const json::Value& value) {
  ContentRect r;
  auto ok = json::ObjectReader("ContentRect")
                .required("x", json::into(r.x, json::get_f64))
                .required("y", json::into(r.y, json::get_f64))
                .required("w", json::into(r.w, json::get_f64))
                .required("h", json::into(r.h, json::get_f64))
                .reject_duplicates()
                .read(value);
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return r;
}

// Uses the same key names that from_json requires; a name changed on one side only would make the
// written form unreadable.
json::Value to_json(const ContentRect& r) {
  json::Value o = json::Value::object();
  o["x"] = r.x;
  o["y"] = r.y;
  o["w"] = r.w;
  o["h"] = r.h;
  return o;
}

}  // namespace keel::core::dto
